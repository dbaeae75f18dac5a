#include "platform/new_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/run_time_error.hpp"
#include "platform/posix/owned_fd.hpp"

namespace pbx::platform {
namespace {

RunTimeError Failure(std::string_view operation, const std::string& path, int code) {
  return OsError(operation, path, code, std::generic_category().message(code));
}

}  // namespace

void WriteNewFile(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0)
    throw Failure("Can't create", path, errno);
  const bool written = posix::WriteAll(fd, text.data(), text.size());
  const int writeError = errno;
  // Where the file system reports a failed write only at the close (NFS), the
  // close says so.
  const bool closed = ::close(fd) == 0;
  const int closeError = errno;
  if (!written)
    throw Failure("Can't write", path, writeError);
  if (!closed)
    throw Failure("Can't close", path, closeError);
}

}  // namespace pbx::platform
