#include "platform/ini_file.hpp"

#include "platform/bounded_file.hpp"
#include "platform/ini_text.hpp"

namespace pbx::platform {

IniFileContent ReadIniFile(const std::string& path) {
  BoundedFile read = ReadBoundedFile(path, kIniFileLimit);
  switch (read.outcome) {
    case BoundedFile::Outcome::kRead:
      return {IniFileContent::Outcome::kRead, std::move(read.bytes), {}};
    case BoundedFile::Outcome::kMissing:
      return {IniFileContent::Outcome::kMissing, {}, {}};
    case BoundedFile::Outcome::kTooLarge:
      return OversizedIniFile(path, read.size);
    case BoundedFile::Outcome::kNotRegular:
    case BoundedFile::Outcome::kFailed:
      break;
  }
  return RefusedIniFile(path, read.reason);
}

IniFileContent RefusedIniFile(std::string_view path, std::string_view reason) {
  std::string failure = "Can't read INI file: ";
  failure.append(path).append(": ").append(reason);
  return {IniFileContent::Outcome::kRefused, {}, std::move(failure)};
}

IniFileContent OversizedIniFile(std::string_view path, std::optional<std::uint64_t> size) {
  // This gives 1048576; the "1 MiB" in the texts below is typed by hand, so it must change along
  // with the constant.
  const std::string limit = std::to_string(kIniFileLimit);
  std::string failure = "INI file too large: ";
  failure.append(path).append(": ");
  if (size) {
    failure.append(std::to_string(*size) + " bytes (the limit is " + limit + " bytes, 1 MiB)");
  } else {
    failure.append("more than " + limit + " bytes (1 MiB)");
  }
  return {IniFileContent::Outcome::kRefused, {}, std::move(failure)};
}

}  // namespace pbx::platform
