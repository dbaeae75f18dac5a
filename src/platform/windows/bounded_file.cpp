// Files through CreateFileW and ReadFile, the handle's type and attributes
// looked at before anything is read.
#include "platform/bounded_file.hpp"

#include <windows.h>

#include "platform/bounded_read.hpp"
#include "platform/windows/handles.hpp"
#include "platform/windows/system_error.hpp"
#include "platform/windows/wide_text.hpp"

namespace pbx::platform {
namespace {

using Outcome = BoundedFile::Outcome;

constexpr const char* kFolder = "it is a folder";

BoundedFile FailedWith(std::string reason) {
  return {Outcome::kFailed, {}, std::move(reason), {}};
}

// A path whose attributes cannot be read counts as no folder. That test has to come first:
// INVALID_FILE_ATTRIBUTES has all bits set, the directory bit among them.
bool IsFolder(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

const char* KindOf(DWORD type) {
  if (type == FILE_TYPE_CHAR)
    return "a character device";
  if (type == FILE_TYPE_PIPE)
    return "a pipe";
  return "of another kind";
}

}  // namespace

BoundedFile ReadBoundedFile(const std::string& path, std::uint64_t limit) {
  const std::wstring widePath = windows::Widen(path);
  const HANDLE opened = CreateFileW(widePath.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (opened == INVALID_HANDLE_VALUE) {
    // Taken before IsFolder runs, whose own system call may overwrite the thread's last error.
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
      return {};
    // A folder cannot be opened this way; the system then says only "access
    // denied".
    if (IsFolder(widePath))
      return FailedWith(kFolder);
    return FailedWith(windows::SystemText(error));
  }
  const windows::UniqueHandle file(opened);
  // A pipe, a console or a device: nothing of it is read, so nothing waits.
  if (const DWORD type = GetFileType(file.get()); type != FILE_TYPE_DISK)
    return {Outcome::kNotRegular, {}, std::string("not a regular file but ") + KindOf(type), {}};
  BY_HANDLE_FILE_INFORMATION information{};
  // Asked of the open handle, not the path, so attributes and size belong to the file being read
  // even if the path is renamed meanwhile.
  if (!GetFileInformationByHandle(file.get(), &information))
    return FailedWith(windows::SystemText(GetLastError()));
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return FailedWith(kFolder);
  // The size comes in two 32-bit halves: high 1 and low 5 make 4294967301. The high half is
  // widened first, since a 32-bit value cannot be shifted by 32.
  const std::uint64_t size =
      (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
  // A file of exactly `limit` bytes still passes; a larger one is reported with its size and none
  // of it is read.
  if (size > limit)
    return {Outcome::kTooLarge, {}, {}, size};
  // The callback returns the bytes read, 0 at the end of the file, or -1 with `failure` filled in.
  return ReadWithin(size, limit, [&](char* into, std::size_t count, std::string& failure) {
    DWORD read = 0;
    // ReadFile counts in 32 bits, so a larger request is cut and comes back as a shorter read.
    const DWORD asked = count > MAXDWORD ? MAXDWORD : static_cast<DWORD>(count);
    if (!ReadFile(file.get(), into, asked, &read, nullptr)) {
      failure = windows::SystemText(GetLastError());
      return std::int64_t{-1};
    }
    return static_cast<std::int64_t>(read);
  });
}

}  // namespace pbx::platform
