#include "socket_util.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

namespace pbx::peers {

// Reads errno itself, so it must directly follow the call that failed.
void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

OwnedFd BoundSocket(int type, const std::string& address) {
  OwnedFd fd(::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.Valid())
    ThrowErrno("socket");
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1)
    throw std::invalid_argument("not an IPv4 address: " + address);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    ThrowErrno("bind " + address);
  return fd;
}

bool StartConnect(int fd, int port) {
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<std::uint16_t>(port));
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0)
    return true;
  // The usual answer on a non-blocking TCP socket: the handshake goes on and its outcome comes
  // later.
  if (errno == EINPROGRESS)
    return false;
  ThrowErrno("connect to port " + std::to_string(port));
}

int PendingError(int fd) {
  int error = 0;
  socklen_t size = sizeof error;
  // Reading SO_ERROR also clears it, so an error is reported once.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
    return errno;
  return error;
}

}  // namespace pbx::peers
