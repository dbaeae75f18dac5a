#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "intake/generation.hpp"

namespace pbx {

class SocketEvents;

/// The listener, element 0 of `sockets`: it listens on all IPv4 addresses at
/// its `LocalPort` and raises a `ConnectionRequest` for each connection it
/// accepts, one at a time.
class Listener {
 public:
  Listener(asio::io_context& io, SocketEvents& events);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  /// Sets `LocalPort`, used by the next Listen. Throws RunTimeError for a port
  /// outside 0 to 65535; the port is then unchanged.
  void SetLocalPort(std::int32_t port);
  std::int32_t LocalPort() const { return localPort_; }

  void SetTag(std::string_view tag) { tag_ = tag; }
  const std::string& Tag() const { return tag_; }

  /// Starts listening and taking requests. Throws RunTimeError when already
  /// listening, or when the port cannot be bound (held by another program); the
  /// listener is closed after a failure and can try again.
  void Listen();

  /// Takes the requests the system holds queued for the listener, without
  /// waiting, and raises a `ConnectionRequest` for each, at most `limit` of
  /// them: closing the listener would reset them with what their peers sent.
  /// Does nothing while closed. Never throws.
  void TakeQueued(std::size_t limit) noexcept;

  /// Stops listening; nothing pending reaches a handler afterwards. Returns the
  /// failure of the close, if any: the listener is closed all the same. Never
  /// throws.
  std::error_code Close() noexcept;

  bool IsListening() const { return acceptor_.is_open(); }

  /// The port the listener is bound to, 0 while closed (the same as `LocalPort`
  /// unless that is 0).
  std::uint16_t BoundPort() const;

  /// The peer of the latest request: address text and port; empty and 0 after
  /// a failed accept, which names no peer.
  const std::string& RemoteHostIP() const { return remoteHostIP_; }
  /// The same text as RemoteHostIP: names are never looked up.
  const std::string& RemoteHost() const { return remoteHostIP_; }
  std::int32_t RemotePort() const { return remotePort_; }

  /// After a ListenerError that did not close it: takes requests again, at once
  /// or after `pause`. Does nothing while closed. Never throws.
  void ResumeAccepting(std::chrono::milliseconds pause) noexcept;

 private:
  void AcceptNext();

  SocketEvents& events_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer pause_;
  asio::ip::tcp::endpoint peer_;
  Generation generation_;
  std::int32_t localPort_ = 0;
  std::string tag_ = "0";
  std::string remoteHostIP_;
  std::int32_t remotePort_ = 0;
};

}  // namespace pbx
