#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

#include <asio/ip/udp.hpp>

namespace pbx::platform {

/// The largest payload of one IPv4 UDP datagram: a slot this size never cuts
/// a datagram short.
inline constexpr std::size_t kLargestDatagram = 65507;

/// One datagram taken by ReceiveDatagrams: its length and its sender.
struct ReceivedDatagram {
  std::size_t size = 0;
  /// The sender's IPv4 address, in host byte order.
  std::uint32_t senderAddress = 0;
  std::uint16_t senderPort = 0;
  /// How many datagrams the system had dropped on the socket, since it was
  /// opened, when this one was taken: where CountSystemDrops made the socket
  /// count them; 0 otherwise.
  std::uint32_t systemDrops = 0;
};

/// Asks the system to tell, with each datagram, how many it has dropped on
/// the socket for want of room (Linux: SO_RXQ_OVFL). False where it cannot
/// tell (Windows); the datagrams' `systemDrops` then stay 0. Never throws.
bool CountSystemDrops(asio::ip::udp::socket::native_handle_type socket) noexcept;

/// Takes up to `taken.size()` pending datagrams off the non-blocking IPv4 UDP
/// socket `socket` without waiting, in arrival order: datagram i goes to
/// `slots[i * slotBytes, (i + 1) * slotBytes)` and is described by `taken[i]`.
/// `slots` holds at least `taken.size() * slotBytes` bytes, and `slotBytes` is
/// at least kLargestDatagram so that nothing is cut short. Returns how many
/// were taken. `ec` is the failure that ended the batch, the datagrams taken
/// before it being valid all the same; with `ec` clear, fewer than asked means
/// that none more is pending (0: none was). Never throws.
std::size_t ReceiveDatagrams(asio::ip::udp::socket::native_handle_type socket,
                             std::span<char> slots, std::size_t slotBytes,
                             std::span<ReceivedDatagram> taken, std::error_code& ec) noexcept;

}  // namespace pbx::platform
