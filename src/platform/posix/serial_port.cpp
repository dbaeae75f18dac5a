#include "platform/serial_port.hpp"

#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace pbx::platform {

std::error_code TakeExclusively(asio::serial_port& port) noexcept {
  const int fd = port.native_handle();
  // The lock first: a port another collector holds is refused before this
  // process touches its exclusive flag.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    return {errno, std::system_category()};
  if (::ioctl(fd, TIOCEXCL) != 0)
    return {errno, std::system_category()};
  return {};
}

std::size_t ReadWaiting(asio::serial_port& port, std::span<char> buffer,
                        std::error_code& ec) noexcept {
  ec.clear();
  // The port was opened O_NONBLOCK: a read never waits.
  const ssize_t size = ::read(port.native_handle(), buffer.data(), buffer.size());
  if (size >= 0)
    return static_cast<std::size_t>(size);
  if (errno != EAGAIN && errno != EWOULDBLOCK)
    ec.assign(errno, std::system_category());
  return 0;
}

}  // namespace pbx::platform
