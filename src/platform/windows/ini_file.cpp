// The settings file through CreateFileW and ReadFile. The system's profile calls
// are not used: they would read like-named sections, line ends, ":" and the
// file's size by rules of their own, and one settings file must mean the same
// here as on Linux.
#include "platform/ini_file.hpp"

#include <windows.h>

#include <algorithm>
#include <cstdint>

#include "platform/ini_text.hpp"
#include "platform/windows/handles.hpp"
#include "platform/windows/system_error.hpp"
#include "platform/windows/wide_text.hpp"

namespace pbx::platform {
namespace {

using Outcome = IniFileContent::Outcome;

bool IsFolder(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

IniFileContent ReadIniFile(const std::string& path) {
  const std::wstring widePath = windows::Widen(path);
  const HANDLE opened = CreateFileW(widePath.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (opened == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
      return {Outcome::kMissing, {}, {}};
    // A folder cannot be opened this way; the system then says only "access
    // denied".
    if (IsFolder(widePath))
      return RefusedIniFile(path, "it is a folder");
    return RefusedIniFile(path, windows::SystemText(error));
  }
  const windows::UniqueHandle file(opened);
  if (GetFileType(file.get()) != FILE_TYPE_DISK)
    return RefusedIniFile(path, "not a regular file");
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size))
    return RefusedIniFile(path, windows::SystemText(GetLastError()));
  if (static_cast<unsigned long long>(size.QuadPart) > kIniFileLimit)
    return OversizedIniFile(path, static_cast<std::uint64_t>(size.QuadPart));

  // The buffer holds one byte more than the size taken, so that a file that
  // grew since shows, and grows up to one byte past the limit.
  std::string bytes(static_cast<std::size_t>(size.QuadPart) + 1, '\0');
  std::size_t got = 0;
  while (got <= kIniFileLimit) {
    if (got == bytes.size())
      bytes.resize(std::min(2 * bytes.size(), kIniFileLimit + 1));
    DWORD read = 0;
    if (!ReadFile(file.get(), bytes.data() + got, static_cast<DWORD>(bytes.size() - got), &read,
                  nullptr)) {
      return RefusedIniFile(path, windows::SystemText(GetLastError()));
    }
    if (read == 0)
      break;
    got += read;
  }
  if (got > kIniFileLimit)
    return OversizedIniFile(path, std::nullopt);
  bytes.resize(got);
  return {Outcome::kRead, std::move(bytes), {}};
}

}  // namespace pbx::platform
