#include "intake/udp_socket.hpp"

#include <algorithm>
#include <charconv>

#include <asio/error.hpp>
#include <asio/ip/address_v4.hpp>

#include "config/local_port.hpp"
#include "core/error_text.hpp"
#include "core/run_time_error.hpp"
#include "intake/socket_events.hpp"
#include "platform/socket_options.hpp"

namespace pbx {
namespace {

// Room for bursts while the loop writes files: at 500,000 datagrams a second
// some tens of milliseconds. Without the right to pass the system's cap the
// service gets that cap instead.
constexpr std::size_t kReceiveBufferBytes = 8 * 1024 * 1024;

// The dotted text of an IPv4 address given in host order. Senders that take
// turns need it for nearly every datagram, and the system's formatting through
// printf cost about a twentieth of the loop at half a million a second.
void DottedText(std::uint32_t address, std::string& text) {
  char buffer[15];  // "255.255.255.255"
  char* const end = buffer + sizeof buffer;
  char* out = buffer;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto [next, ec] = std::to_chars(out, end, (address >> shift) & 0xFFu);
    // Four octets and three dots always fit, so the slow path is never taken; the check keeps
    // every write inside the buffer whatever the compiler can prove about the octets.
    if (ec != std::errc{} || (shift > 0 && next == end)) {
      text = asio::ip::address_v4(address).to_string();
      return;
    }
    out = next;
    if (shift > 0)
      *out++ = '.';
  }
  text.assign(buffer, out);
}

}  // namespace

UdpSocket::UdpSocket(asio::io_context& io, SocketEvents& events)
    : events_(events),
      socket_(io),
      slots_(std::make_unique_for_overwrite<char[]>(kBatchSize * kSlotBytes)) {
  static_assert(kSlotBytes >= platform::kLargestDatagram);
}

void UdpSocket::SetLocalPort(std::int32_t port) {
  ValidLocalPort(port);
  localPort_ = port;
}

void UdpSocket::Bind() {
  const std::uint16_t port = ValidLocalPort(localPort_);
  if (socket_.is_open()) {
    throw RunTimeError(RunTimeError::kInvalidProperty,
                       "The UDP socket is bound already to port " + std::to_string(port));
  }
  const asio::ip::udp::endpoint local(asio::ip::address_v4::any(), port);
  std::error_code ec;
  socket_.open(local.protocol(), ec);
  if (!ec)
    socket_.bind(local, ec);
  if (!ec)
    socket_.non_blocking(true, ec);
  if (ec) {
    std::error_code ignored;
    socket_.close(ignored);
    throw OsError("Bind UDP port", std::to_string(port), ec.value(), ErrorText(ec));
  }
  platform::AskReceiveBuffer(socket_, kReceiveBufferBytes);
  systemDrops_ = 0;
  platform::CountSystemDrops(socket_.native_handle());
  generation_.Next();
  WatchReadable();
}

void UdpSocket::Close() noexcept {
  generation_.Next();
  std::error_code ignored;
  if (socket_.is_open())
    socket_.close(ignored);
}

std::uint16_t UdpSocket::BoundPort() const {
  if (!socket_.is_open())
    return 0;
  std::error_code ec;
  const auto local = socket_.local_endpoint(ec);
  return ec ? 0 : local.port();
}

void UdpSocket::WatchReadable() noexcept {
  if (!socket_.is_open())
    return;
  socket_.async_wait(asio::socket_base::wait_read,
                     [this, stamp = generation_.Take()](const std::error_code&) {
                       // A failed wait shows itself again in the receive that follows.
                       if (stamp.Current())
                         events_.UdpReadable(*this);
                     });
}

std::size_t UdpSocket::ReceiveBatch(std::error_code& ec) noexcept {
  if (!socket_.is_open()) {
    ec = asio::error::bad_descriptor;
    return 0;
  }
  const std::size_t count = platform::ReceiveDatagrams(
      socket_.native_handle(), {slots_.get(), kBatchSize * kSlotBytes}, kSlotBytes, batch_, ec);
  if (count > 0)
    systemDrops_ = std::max(systemDrops_, batch_[count - 1].systemDrops);
  return count;
}

std::string_view UdpSocket::Datagram(std::size_t index) noexcept {
  const platform::ReceivedDatagram& datagram = batch_[index];
  SetRemote(datagram);
  return {slots_.get() + index * kSlotBytes, datagram.size};
}

void UdpSocket::SetRemote(const platform::ReceivedDatagram& datagram) noexcept {
  remotePort_ = datagram.senderPort;
  if (haveRemote_ && datagram.senderAddress == remoteAddress_)
    return;
  // At most 15 characters: held in place, no allocation.
  DottedText(datagram.senderAddress, remoteHostIP_);
  remoteAddress_ = datagram.senderAddress;
  haveRemote_ = true;
}

}  // namespace pbx
