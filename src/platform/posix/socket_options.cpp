#include "platform/socket_options.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <climits>

#include <asio/detail/socket_option.hpp>

namespace pbx::platform {

void PrepareListener(asio::ip::tcp::acceptor& acceptor) {
  // Without it the port stays refused while closed connections linger in
  // TIME_WAIT, and the listener could not listen again at once after a forced
  // disconnect. Two listeners still cannot share a port.
  acceptor.set_option(asio::socket_base::reuse_address(true));
}

std::size_t AskReceiveBuffer(asio::ip::udp::socket& socket, std::size_t bytes) noexcept {
  using ForcedReceiveBuffer = asio::detail::socket_option::integer<SOL_SOCKET, SO_RCVBUFFORCE>;
  const int wanted = static_cast<int>(std::min<std::size_t>(bytes, INT_MAX / 2));
  std::error_code ec;
  // Refused (EPERM) without CAP_NET_ADMIN; the ordinary request is then cut to
  // net.core.rmem_max.
  socket.set_option(ForcedReceiveBuffer(wanted), ec);
  if (ec)
    socket.set_option(asio::socket_base::receive_buffer_size(wanted), ec);
  asio::socket_base::receive_buffer_size granted;
  socket.get_option(granted, ec);
  return ec || granted.value() < 0 ? 0 : static_cast<std::size_t>(granted.value());
}

}  // namespace pbx::platform
