/*
 * Reads a small secrets file whole, provided it is a regular file owned by the effective user and
 * closed to group and others, and also fetches the host name. The checks use the open descriptor,
 * so they describe the very file that is read. A missing file gives nullopt; other failures throw.
 */
#include "platform/private_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/run_time_error.hpp"
#include "platform/posix/owned_fd.hpp"

namespace pbx::platform {
namespace {

constexpr std::size_t kMostBytes = 64 * 1024;

RunTimeError Failure(std::string_view operation, const std::string& path, int code) {
  return OsError(operation, path, code, std::generic_category().message(code));
}

}  // namespace

std::optional<std::string> ReadPrivateFile(const std::string& path) {
  // O_NOFOLLOW makes a link at the end of the path fail with ELOOP, and O_NONBLOCK keeps a FIFO
  // from stalling the open before S_ISREG can refuse it.
  posix::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) {
    if (errno == ENOENT)
      return std::nullopt;
    if (errno == ELOOP)
      throw SystemError("Secrets file " + path + " is a link: put the file itself there");
    throw Failure("Can't open secrets file", path, errno);
  }
  struct stat status {};
  if (::fstat(fd.Get(), &status) != 0)
    throw Failure("Can't read secrets file", path, errno);
  if (!S_ISREG(status.st_mode))
    throw SystemError("Secrets file " + path + " is not a regular file");
  if (status.st_uid != ::geteuid()) {
    throw SystemError("Secrets file " + path +
                      " belongs to another user: give it to the service's user (chown) and run "
                      "chmod 600 " +
                      path);
  }
  // Mode 0640 leaves 0040 under this mask and is refused; 0600 and 0400 leave 0 and pass.
  if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    throw SystemError("Secrets file " + path +
                      " may be read or changed by other users: run chmod 600 " + path);
  }
  if (static_cast<std::size_t>(status.st_size) > kMostBytes)
    throw SystemError("Secrets file " + path + " is larger than 64 KiB");
  std::string text(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t got = ::read(fd.Get(), text.data() + done, text.size() - done);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      throw Failure("Can't read secrets file", path, errno);
    if (got == 0)
      break;
    done += static_cast<std::size_t>(got);
  }
  text.resize(done);
  return text;
}

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  // A name that is cut short may come back unterminated, so the last byte is held back and stays
  // zero.
  if (::gethostname(name, sizeof name - 1) != 0)
    throw Failure("Can't read the host name", "", errno);
  return name;
}

}  // namespace pbx::platform
