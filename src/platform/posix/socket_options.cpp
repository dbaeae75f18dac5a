#include "platform/socket_options.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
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

std::error_code EnableKeepAlive(asio::ip::tcp::socket& socket, std::int32_t idleSeconds) noexcept {
  const int fd = socket.native_handle();
  const int on = 1;
  const int idle = idleSeconds;
  const int interval = kKeepAliveProbeSeconds;
  const int probes = 3;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0) {
    return {errno, std::system_category()};
  }
  return {};
}

}  // namespace pbx::platform
