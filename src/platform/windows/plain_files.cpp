#include "platform/plain_files.hpp"

#include <windows.h>

#include <algorithm>

#include "platform/windows/handles.hpp"
#include "platform/windows/system_error.hpp"
#include "platform/windows/wide_text.hpp"

namespace pbx::platform {
namespace {

constexpr DWORD kNotRegular =
    FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
// FILETIME counts 100 ns steps since 1601-01-01; the system clock counts from 1970.
constexpr std::uint64_t kFileTimeAt1970 = 116444736000000000ULL;

std::uint64_t Joined(DWORD high, DWORD low) {
  return (static_cast<std::uint64_t>(high) << 32) | low;
}

std::chrono::system_clock::time_point TimeOf(const FILETIME& time) {
  const std::uint64_t steps = Joined(time.dwHighDateTime, time.dwLowDateTime);
  const std::int64_t since1970 =
      static_cast<std::int64_t>(steps) - static_cast<std::int64_t>(kFileTimeAt1970);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>(since1970)));
}

}  // namespace

FileStatus StatusOf(const std::string& path) noexcept {
  try {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(windows::Widen(path).c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & kNotRegular) != 0) {
      return {};
    }
    return {true, Joined(data.nFileSizeHigh, data.nFileSizeLow), TimeOf(data.ftLastWriteTime)};
  } catch (...) {
    return {};
  }
}

bool ReadFileRange(const std::string& path, std::uint64_t offset, std::uint64_t length,
                   std::string& bytes) {
  // FILE_FLAG_OPEN_REPARSE_POINT: a link is opened as itself, and then refused.
  const HANDLE handle =
      ::CreateFileW(windows::Widen(path).c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return false;
  const windows::UniqueHandle file(handle);
  BY_HANDLE_FILE_INFORMATION information{};
  if (::GetFileType(file.get()) != FILE_TYPE_DISK ||
      !::GetFileInformationByHandle(file.get(), &information) ||
      (information.dwFileAttributes & kNotRegular) != 0) {
    return false;
  }
  bytes.resize(length);
  std::uint64_t done = 0;
  while (done < length) {
    const std::uint64_t at = offset + done;
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at & 0xFFFFFFFFULL);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    const DWORD part = static_cast<DWORD>(std::min<std::uint64_t>(length - done, 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(file.get(), bytes.data() + done, part, &got, &where) || got == 0)
      return false;
    done += got;
  }
  return true;
}

void ReplaceFileDurably(const std::string& path, std::string_view text) {
  const std::string temporary = path + ".tmp";
  // FILE_FLAG_OPEN_REPARSE_POINT: a link under the temporary name is written
  // as itself, never followed to what it names.
  const HANDLE handle =
      ::CreateFileW(windows::Widen(temporary).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    throw windows::LastOsFailure("Can't create", temporary);
  windows::UniqueHandle file(handle);
  while (!text.empty()) {
    const DWORD part = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file.get(), text.data(), part, &written, nullptr))
      throw windows::LastOsFailure("Can't write", temporary);
    text.remove_prefix(written);
  }
  if (!::FlushFileBuffers(file.get()))
    throw windows::LastOsFailure("Can't flush", temporary);
  file.reset();
  // MOVEFILE_WRITE_THROUGH: the rename is on disk when the call returns.
  if (!::MoveFileExW(windows::Widen(temporary).c_str(), windows::Widen(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    throw windows::LastOsFailure("Can't rename over", path);
  }
}

}  // namespace pbx::platform
