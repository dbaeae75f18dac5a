#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <system_error>

#include <asio/ip/udp.hpp>

#include "intake/generation.hpp"

namespace pbx {

class SocketEvents;

/// The UDP socket `wsckUDP`: bound to all IPv4 addresses at its `LocalPort`,
/// it takes every datagram sent to that port.
class UdpSocket {
 public:
  UdpSocket(asio::io_context& io, SocketEvents& events);
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  /// Sets `LocalPort`, used by the next Bind. Throws RunTimeError for a port
  /// outside 0 to 65535; the port is then unchanged.
  void SetLocalPort(std::int32_t port);
  std::int32_t LocalPort() const { return localPort_; }

  /// Binds and starts receiving. Throws RunTimeError when bound already or when
  /// the port cannot be bound; the socket is closed after a failure and can try
  /// again.
  void Bind();

  /// Stops receiving; nothing pending reaches a handler afterwards. Never throws.
  void Close() noexcept;

  bool IsBound() const { return socket_.is_open(); }
  /// The port bound to, 0 while closed.
  std::uint16_t BoundPort() const;

  /// The sender of the latest datagram: address text and port.
  const std::string& RemoteHostIP() const { return remoteHostIP_; }
  /// The same text as RemoteHostIP: names are never looked up.
  const std::string& RemoteHost() const { return remoteHostIP_; }
  std::int32_t RemotePort() const { return remotePort_; }

  /// Raises UdpReadable once, when a datagram or an error is pending. Does
  /// nothing while closed.
  void WatchReadable() noexcept;

  /// Takes the next datagram off the socket into `buffer` without waiting and
  /// makes its sender the remote host. Returns its size; `ec` is would_block
  /// when none is pending, or the failure. Never throws.
  std::size_t Receive(std::span<char> buffer, std::error_code& ec) noexcept;

 private:
  SocketEvents& events_;
  asio::ip::udp::socket socket_;
  Generation generation_;
  asio::ip::udp::endpoint sender_;
  asio::ip::udp::endpoint remote_;
  std::int32_t localPort_ = 0;
  std::string remoteHostIP_;
  std::int32_t remotePort_ = 0;
};

}  // namespace pbx
