#include "platform/private_file.hpp"

#include <windows.h>

#include "core/run_time_error.hpp"
#include "platform/bounded_file.hpp"

namespace pbx::platform {
namespace {

constexpr std::uint64_t kMostBytes = 64 * 1024;

}  // namespace

// The file's protection is its own access list, which --install sets to
// SYSTEM and Administrators alone; the text is taken as it is.
std::optional<std::string> ReadPrivateFile(const std::string& path) {
  BoundedFile read = ReadBoundedFile(path, kMostBytes);
  switch (read.outcome) {
    case BoundedFile::Outcome::kRead:
      return std::move(read.bytes);
    case BoundedFile::Outcome::kMissing:
      return std::nullopt;
    case BoundedFile::Outcome::kTooLarge:
      throw SystemError("Secrets file " + path + " is larger than " + SizeText(kMostBytes));
    case BoundedFile::Outcome::kNotRegular:
      throw SystemError("Secrets file " + path + " is not a regular file");
    case BoundedFile::Outcome::kFailed:
      break;
  }
  throw SystemError("Can't read secrets file " + path + ": " + read.reason);
}

// Windows hands a service no credential files: its secrets file is the one
// beside the settings.
std::optional<std::string> CredentialFile(std::string_view) noexcept {
  return std::nullopt;
}

std::string HostName() {
  char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = sizeof name;
  if (!::GetComputerNameA(name, &size))
    throw SystemError("Can't read the host name");
  return std::string(name, size);
}

}  // namespace pbx::platform
