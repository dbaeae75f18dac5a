#include "platform/socket_options.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace pbx::platform {

void PrepareListener(asio::ip::tcp::acceptor& acceptor) {
  // Without it the port stays refused while closed connections linger in
  // TIME_WAIT, and the listener could not listen again at once after a forced
  // disconnect. Two listeners still cannot share a port.
  acceptor.set_option(asio::socket_base::reuse_address(true));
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
