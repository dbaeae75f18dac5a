#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/ip/tcp.hpp>

#include "intake/generation.hpp"

namespace pbx {

class SocketEvents;

/// A site socket, element n of `sockets` for TCP site n: closed when made,
/// connected once it has taken a request, closed again by the peer's close, a
/// replacing request, an error or the periodic disconnect.
class SiteSocket {
 public:
  SiteSocket(asio::io_context& io, std::int16_t index, SocketEvents& events);
  SiteSocket(const SiteSocket&) = delete;
  SiteSocket& operator=(const SiteSocket&) = delete;

  std::int16_t Index() const { return index_; }

  void SetTag(std::string_view tag) {
    tag_ = tag;
    tagSite_.reset();
  }
  const std::string& Tag() const { return tag_; }
  /// The site number `Tag` denotes, read once per `Tag`. Throws RunTimeError
  /// (type mismatch, overflow) for a `Tag` that is no 32-bit number, each time
  /// it is asked; the element is unchanged.
  std::int32_t TagSite();

  /// The peer of the latest connection, kept after it closed: address text and
  /// port.
  const std::string& RemoteHostIP() const { return remoteHostIP_; }
  /// The same text as RemoteHostIP: names are never looked up.
  const std::string& RemoteHost() const { return remoteHostIP_; }
  std::int32_t RemotePort() const { return remotePort_; }

  bool IsConnected() const { return socket_.is_open(); }

  /// Takes over `request`, connected to the peer `remoteHostIP`:`remotePort`,
  /// and watches it for data. Throws RunTimeError when the element holds a
  /// connection (it is left as it was), or when the connection cannot be made
  /// non-blocking: the element then holds it, unwatched, so that the caller can
  /// read what it holds before closing it.
  void Accept(asio::ip::tcp::socket&& request, std::string_view remoteHostIP,
              std::int32_t remotePort);

  /// Closes the connection, if any; nothing pending for it reaches a handler
  /// afterwards, and no event is raised. Returns the failure of the close, if
  /// any: the element is closed all the same. Never throws.
  std::error_code Close() noexcept;

  /// Sends the orderly end of the connection (the peer sees it as closed for
  /// sending) and keeps it open for reading. Does nothing while closed; a
  /// failure shows itself in the reads that follow. Never throws.
  void ShutdownSend() noexcept;

  /// Raises SiteReadable once, when data, the peer's close or an error is
  /// pending. Does nothing while closed or watched already.
  void WatchReadable() noexcept;
  /// Whether a WatchReadable is under way: a connection left unwatched (its
  /// site's data cannot be written) is read again only once it is watched.
  bool IsWatched() const noexcept { return watched_; }

  /// Reads what is pending, up to the size of `buffer`, without waiting (on a
  /// connection that could not be made non-blocking, only as much as the
  /// system says it holds). Returns the byte count; `ec` is asio::error::eof
  /// after the peer's orderly close, would_block when nothing is pending, or
  /// the failure. Never throws.
  std::size_t ReadAvailable(std::span<char> buffer, std::error_code& ec) noexcept;

  /// The connection's receive buffer as the system reports it now; 0 while
  /// closed or when the system does not say. Never throws.
  std::size_t ReceiveBufferSize() const noexcept;

 private:
  SocketEvents& events_;
  asio::ip::tcp::socket socket_;
  Generation generation_;
  std::int16_t index_;
  std::string tag_;
  std::optional<std::int32_t> tagSite_;
  std::string remoteHostIP_;
  std::int32_t remotePort_ = 0;
  bool watched_ = false;
};

}  // namespace pbx
