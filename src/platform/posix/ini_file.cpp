#include "platform/ini_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "platform/ini_text.hpp"
#include "platform/posix/owned_fd.hpp"

namespace pbx::platform {
namespace {

using Outcome = IniFileContent::Outcome;

IniFileContent RefusedFor(const std::string& path, int error) {
  return RefusedIniFile(path, std::system_category().message(error));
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

IniFileContent ReadIniFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer. The type is checked
  // on the open descriptor, so nothing can be swapped in between.
  posix::OwnedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file.Valid()) {
    const int error = errno;
    if (error == ENOENT)
      return {Outcome::kMissing, {}, {}};
    return RefusedFor(path, error);
  }
  struct stat status {};
  if (::fstat(file.Get(), &status) != 0)
    return RefusedFor(path, errno);
  if (S_ISDIR(status.st_mode))
    return RefusedFor(path, EISDIR);
  if (!S_ISREG(status.st_mode))
    return RefusedIniFile(path, std::string("not a regular file but ") + KindOf(status.st_mode));
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (size > kIniFileLimit)
    return OversizedIniFile(path, size);

  // The buffer holds one byte more than fstat gave, so that a file that grew
  // since shows, and grows up to one byte past the limit.
  std::string bytes(static_cast<std::size_t>(size) + 1, '\0');
  std::size_t got = 0;
  while (got <= kIniFileLimit) {
    if (got == bytes.size())
      bytes.resize(std::min(2 * bytes.size(), kIniFileLimit + 1));
    const ssize_t n = ::read(file.Get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return RefusedFor(path, errno);
    if (n == 0)
      break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kIniFileLimit)
    return OversizedIniFile(path, std::nullopt);
  bytes.resize(got);
  return {Outcome::kRead, std::move(bytes), {}};
}

}  // namespace pbx::platform
