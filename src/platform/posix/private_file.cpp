#include "platform/private_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <system_error>

#include "core/run_time_error.hpp"
#include "platform/bounded_read.hpp"
#include "platform/posix/owned_fd.hpp"

namespace pbx::platform {
namespace {

constexpr std::size_t kMostBytes = 64 * 1024;

RunTimeError Failure(std::string_view operation, const std::string& path, int code) {
  return OsError(operation, path, code, std::generic_category().message(code));
}

}  // namespace

std::optional<std::string> ReadPrivateFile(const std::string& path) {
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
  if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    throw SystemError("Secrets file " + path +
                      " may be read or changed by other users: run chmod 600 " + path);
  }
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (size > kMostBytes)
    throw SystemError("Secrets file " + path + " is larger than " + SizeText(kMostBytes));
  int error = 0;
  BoundedFile read = ReadWithin(size, kMostBytes, [&](char* into, std::size_t count, std::string&) {
    for (;;) {
      const ssize_t n = ::read(fd.Get(), into, count);
      if (n >= 0)
        return static_cast<std::int64_t>(n);
      if (errno != EINTR) {
        error = errno;
        return std::int64_t{-1};
      }
    }
  });
  if (read.outcome == BoundedFile::Outcome::kFailed)
    throw Failure("Can't read secrets file", path, error);
  if (read.outcome == BoundedFile::Outcome::kTooLarge)  // it grew while read
    throw SystemError("Secrets file " + path + " is larger than " + SizeText(kMostBytes));
  return std::move(read.bytes);
}

std::optional<std::string> CredentialFile(std::string_view name) noexcept {
  try {
    const char* folder = std::getenv("CREDENTIALS_DIRECTORY");
    if (folder == nullptr || *folder == '\0')
      return std::nullopt;
    std::string path = std::string(folder) + "/" + std::string(name);
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
      return std::nullopt;
    return path;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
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
