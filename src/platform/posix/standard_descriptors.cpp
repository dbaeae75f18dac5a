#include "platform/posix/standard_descriptors.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace pbx::platform::posix {
namespace {

bool Closed(int fd) {
  return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

// A descriptor numbered `fd`, onto /dev/null, or onto "/" read-only, where a
// write fails at once. The standard descriptors are inherited like any others,
// so no close-on-exec.
int OpenHarmless(int fd) {
  const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
  if (opened >= 0)
    return opened;
  return ::open("/", O_RDONLY | O_DIRECTORY);
}

}  // namespace

void OpenClosedStandardDescriptors() noexcept {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (!Closed(fd))
      continue;
    // The lowest free number is taken, and every lower standard descriptor is
    // open by now, so this is `fd` itself.
    const int opened = OpenHarmless(fd);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace pbx::platform::posix
