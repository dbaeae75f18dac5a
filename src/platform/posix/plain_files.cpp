#include "platform/plain_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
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

FileStatus StatusOf(const std::string& path) noexcept {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
    return {};
  const auto modified = std::chrono::system_clock::from_time_t(status.st_mtim.tv_sec) +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            std::chrono::nanoseconds(status.st_mtim.tv_nsec));
  return {true, static_cast<std::uint64_t>(status.st_size), modified};
}

bool ReadFileRange(const std::string& path, std::uint64_t offset, std::uint64_t length,
                   std::string& bytes) {
  // O_NONBLOCK: a FIFO put under the name is never waited on; its type then
  // refuses it.
  const posix::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid())
    return false;
  struct stat status {};
  if (::fstat(fd.Get(), &status) != 0 || !S_ISREG(status.st_mode))
    return false;
  bytes.resize(length);
  std::uint64_t done = 0;
  while (done < length) {
    const ssize_t got =
        ::pread(fd.Get(), bytes.data() + done, length - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return false;
    done += static_cast<std::uint64_t>(got);
  }
  return true;
}

void ReplaceFileDurably(const std::string& path, std::string_view text) {
  const std::string temporary = path + ".tmp";
  {
    const posix::OwnedFd fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.Valid())
      throw Failure("Can't create", temporary, errno);
    if (!posix::WriteAll(fd.Get(), text.data(), text.size()))
      throw Failure("Can't write", temporary, errno);
    if (::fsync(fd.Get()) != 0)
      throw Failure("Can't flush", temporary, errno);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0)
    throw Failure("Can't rename over", path, errno);
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const posix::OwnedFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Valid())
    ::fsync(dir.Get());
}

}  // namespace pbx::platform
