// Windows lets a second socket bind a port in use unless the first asks for it
// alone; SO_EXCLUSIVEADDRUSE keeps other programs off the service's port, and a
// closed listener's port can still be bound again at once.
#include "platform/socket_options.hpp"

#include <algorithm>
#include <climits>

#include <asio/detail/socket_option.hpp>

#include <mstcpip.h>

namespace pbx::platform {

void PrepareListener(asio::ip::tcp::acceptor& acceptor) {
  using ExclusiveAddressUse = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  acceptor.set_option(ExclusiveAddressUse(true));
}

// Windows has no cap of the system's own on SO_RCVBUF.
std::size_t AskReceiveBuffer(asio::ip::udp::socket& socket, std::size_t bytes) noexcept {
  const int wanted = static_cast<int>(std::min<std::size_t>(bytes, INT_MAX / 2));
  std::error_code ec;
  socket.set_option(asio::socket_base::receive_buffer_size(wanted), ec);
  asio::socket_base::receive_buffer_size granted;
  socket.get_option(granted, ec);
  return ec || granted.value() < 0 ? 0 : static_cast<std::size_t>(granted.value());
}

std::error_code EnableKeepAlive(asio::ip::tcp::socket& socket, std::int32_t idleSeconds) noexcept {
  // The system's own probe count (10) holds; only the times are per socket.
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<u_long>(idleSeconds) * 1000;
  values.keepaliveinterval = static_cast<u_long>(kKeepAliveProbeSeconds) * 1000;
  DWORD returned = 0;
  if (::WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0,
                 &returned, nullptr, nullptr) != 0) {
    return {::WSAGetLastError(), std::system_category()};
  }
  return {};
}

}  // namespace pbx::platform
