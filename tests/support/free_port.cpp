#include "support/free_port.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <stdexcept>

namespace pbx::testing {
namespace {

// Binds to all addresses without address reuse, as a strict probe: any socket
// on the port, on any address and in any state, makes it fail.
bool FreeOnAllAddresses(int type, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

}  // namespace

std::uint16_t FreePort() {
  // Below the system's ephemeral range (32768 to 60999 unless set otherwise),
  // so that no test's client socket can take the port between the probe and
  // the collector's bind.
  int low = 32768;
  int high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  const bool below = low - 1 >= 10000;
  const int first = below ? 10000 : std::min(high + 1, 65535);
  const int last = below ? low - 1 : 65535;
  static std::mt19937 generator(std::random_device{}());
  std::uniform_int_distribution<int> pick(first, last);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<std::uint16_t>(pick(generator));
    if (FreeOnAllAddresses(SOCK_STREAM, port) && FreeOnAllAddresses(SOCK_DGRAM, port)) {
      return port;
    }
  }
  throw std::runtime_error("no free port");
}

bool UdpBound(std::uint16_t port) {
  return !FreeOnAllAddresses(SOCK_DGRAM, port);
}

}  // namespace pbx::testing
