#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/ip/udp.hpp>

#include "intake/generation.hpp"
#include "platform/datagram_batch.hpp"

namespace pbx {

class SocketEvents;

/// The UDP socket `udpSocket`: bound to all IPv4 addresses at its `LocalPort`,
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

  /// The most datagrams one ReceiveBatch takes.
  static constexpr std::size_t kBatchSize = 64;

  /// Takes up to kBatchSize pending datagrams off the socket without waiting,
  /// whole and in arrival order, replacing the previous batch. Returns how
  /// many. `ec` is the failure that ended the batch, the datagrams before it
  /// being valid all the same; with `ec` clear, fewer than kBatchSize means
  /// that none more is pending. Never throws.
  std::size_t ReceiveBatch(std::error_code& ec) noexcept;

  /// Datagram `index` of the latest batch (below the count it returned), and
  /// makes its sender the remote host. Valid until the next ReceiveBatch.
  /// Never throws.
  std::string_view Datagram(std::size_t index) noexcept;

  /// How many datagrams the system has dropped on the socket since it was
  /// bound, as of the latest batch, for want of room; 0 where the system does
  /// not tell.
  std::uint32_t SystemDrops() const noexcept { return systemDrops_; }

 private:
  void SetRemote(const platform::ReceivedDatagram& datagram) noexcept;

  // Whole slots, so that no datagram is ever cut short; the pages of a slot
  // are only touched as far as datagrams fill them.
  static constexpr std::size_t kSlotBytes = 64 * 1024;

  SocketEvents& events_;
  asio::ip::udp::socket socket_;
  Generation generation_;
  std::int32_t localPort_ = 0;
  std::unique_ptr<char[]> slots_;
  std::array<platform::ReceivedDatagram, kBatchSize> batch_{};
  // The address text is made only when the sender's address changes.
  std::uint32_t remoteAddress_ = 0;
  bool haveRemote_ = false;
  std::string remoteHostIP_;
  std::int32_t remotePort_ = 0;
  std::uint32_t systemDrops_ = 0;
};

}  // namespace pbx
