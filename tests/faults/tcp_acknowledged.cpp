// Apart from raw_connection.cpp: the kernel's tcp_info, which carries the
// acknowledged-byte counter, clashes with the C library's declarations there.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

#include "raw_connection.hpp"

namespace pbx::testing {

std::size_t RawConnection::Acknowledged() const {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (fd_ < 0 || ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
    return 0;
  // One less: whether the counter includes the handshake's sequence number
  // differs between kernels, and the figure must never be too high.
  return info.tcpi_bytes_acked > 0 ? static_cast<std::size_t>(info.tcpi_bytes_acked - 1) : 0;
}

}  // namespace pbx::testing
