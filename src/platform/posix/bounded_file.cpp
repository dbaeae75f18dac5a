/*
 * Reads a whole regular file up to a byte limit and reports a missing file, another kind of file,
 * an oversized one and a system error as distinct results. One descriptor serves the whole call:
 * it is opened, described, checked for kind and size, and only then read, so the checks and the
 * bytes concern the same file.
 */
#include "platform/bounded_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/bounded_read.hpp"
#include "platform/posix/owned_fd.hpp"

namespace pbx::platform {
namespace {

using Outcome = BoundedFile::Outcome;

BoundedFile FailedWith(int error) {
  return {Outcome::kFailed, {}, std::system_category().message(error), {}};
}

const char* KindOf(mode_t mode) {
  if (S_ISFIFO(mode))
    return "a FIFO";
  if (S_ISCHR(mode))
    return "a character device";
  if (S_ISBLK(mode))
    return "a block device";
  if (S_ISSOCK(mode))
    return "a socket";
  return "of another kind";
}

}  // namespace

BoundedFile ReadBoundedFile(const std::string& path, std::uint64_t limit) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer, nor a device for
  // its line. The type is looked at on the open descriptor, so nothing can be
  // swapped in between.
  posix::OwnedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file.Valid()) {
    const int error = errno;
    if (error == ENOENT)
      return {};
    return FailedWith(error);
  }
  struct stat status {};
  if (::fstat(file.Get(), &status) != 0)
    return FailedWith(errno);
  // A folder opens without error for reading, so it is caught here and reported as a failure, not
  // as kNotRegular.
  if (S_ISDIR(status.st_mode))
    return FailedWith(EISDIR);
  if (!S_ISREG(status.st_mode))
    return {Outcome::kNotRegular,
            {},
            std::string("not a regular file but ") + KindOf(status.st_mode),
            {}};
  const auto size = static_cast<std::uint64_t>(status.st_size);
  // A file of exactly `limit` bytes is still read.
  if (size > limit)
    return {Outcome::kTooLarge, {}, {}, size};
  return ReadWithin(size, limit, [&](char* into, std::size_t count, std::string& failure) {
    // A read interrupted by a signal is repeated; 0 means the end of the file.
    for (;;) {
      const ssize_t n = ::read(file.Get(), into, count);
      if (n >= 0)
        return static_cast<std::int64_t>(n);
      if (errno != EINTR) {
        failure = std::system_category().message(errno);
        return std::int64_t{-1};
      }
    }
  });
}

}  // namespace pbx::platform
