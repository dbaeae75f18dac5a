#include "platform/posix/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>

#include "core/run_time_error.hpp"

namespace pbx::platform::posix {

bool FolderLock::TryLock(const std::string& folder) {
  if (Held())
    return true;
  // "" is the root folder: a program directly under "/".
  const std::string target = folder.empty() ? "/" : folder;
  OwnedFd fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.Valid()) {
    const int code = errno;
    throw OsError("open", target, code, std::strerror(code));
  }
  int result;
  do {
    result = ::flock(fd.Get(), LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int code = errno;
    if (code == EWOULDBLOCK)
      return false;
    throw OsError("flock", target, code, std::strerror(code));
  }
  fd_ = std::move(fd);
  return true;
}

}  // namespace pbx::platform::posix
