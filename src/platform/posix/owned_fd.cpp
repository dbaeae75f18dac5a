/*
 * Repeats write(2) until the whole buffer is out: if 3 of 10 bytes are taken, the next round
 * offers the other 7.
 */
#include "platform/posix/owned_fd.hpp"

#include <cerrno>

namespace pbx::platform::posix {

bool WriteAll(int fd, const char* data, std::size_t size) noexcept {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace pbx::platform::posix
