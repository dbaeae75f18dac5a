// Files and folders through the Win32 calls. An output file is opened with
// FILE_APPEND_DATA, so every write lands at the end whatever else holds the
// file. It is shared for reading and writing, so that readers never block the
// collector, but not for deletion: while the collector holds a file, nothing
// else (another copy of the program finalising leftovers, a tool) can rename or
// delete it and so lose what is still to be written.
//
// A name that is a reparse point (a symbolic link, a junction) is never
// written through: the file is opened as itself and refused when it turns out
// to be one. Listings leave reparse points out, so no pass renames or deletes
// one. The data folder itself may be a junction or a link: it lies in the
// program's folder, which only the administrator may change.
#include "platform/file_system.hpp"

#include <windows.h>

#include <algorithm>
#include <new>

#include "platform/windows/handles.hpp"
#include "platform/windows/system_error.hpp"
#include "platform/windows/wide_text.hpp"

namespace pbx::platform {
namespace {

using windows::LastOsFailure;
using windows::Widen;

// WriteFile takes a 32-bit length; larger data goes in parts of this size.
constexpr std::size_t kMaxWrite = 1u << 30;

class WindowsOutputStream final : public OutputStream {
 public:
  WindowsOutputStream(HANDLE file, std::string path) : file_(file), path_(std::move(path)) {}

  void Write(std::string_view data) override {
    std::size_t written = 0;
    Append(data, written);
  }

  void Append(std::string_view data, std::size_t& written) override {
    written = 0;
    while (written < data.size()) {
      const DWORD wanted = static_cast<DWORD>(std::min(data.size() - written, kMaxWrite));
      DWORD taken = 0;
      if (!WriteFile(file_.get(), data.data() + written, wanted, &taken, nullptr)) {
        throw LastOsFailure("write", path_);
      }
      if (taken == 0)
        throw windows::OsFailure("write", path_, ERROR_WRITE_FAULT);
      written += taken;
    }
  }

  // The append-only handle may not set the end of the file: a second handle
  // to the same open file, with write access, does, never through the name.
  void Truncate(std::uint64_t size) override {
    HANDLE reopened = ReOpenFile(file_.get(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
    if (reopened == INVALID_HANDLE_VALUE)
      throw LastOsFailure("truncate", path_);
    const windows::UniqueHandle writable(reopened);
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFileInformationByHandle(writable.get(), FileEndOfFileInfo, &end, sizeof end))
      throw LastOsFailure("truncate", path_);
  }

  // Output files are opened without delete sharing, so neither they nor their
  // folder can be removed while they are open.
  bool Removed() const noexcept override { return false; }

  void Close() override {
    HANDLE file = file_.release();
    if (file == nullptr)
      return;
    const bool flushed = FlushFileBuffers(file);
    const DWORD flushError = flushed ? 0 : GetLastError();
    const bool closed = CloseHandle(file);
    if (!flushed)
      throw windows::OsFailure("flush", path_, flushError);
    if (!closed)
      throw LastOsFailure("close", path_);
  }

 private:
  windows::UniqueHandle file_;
  std::string path_;
};

// A folder path as FindFirstFileW wants it: with "\*" after it.
std::wstring AllIn(const std::string& folder) {
  std::wstring pattern = Widen(folder);
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/')
    pattern += L'\\';
  return pattern + L'*';
}

// An output file's handle: appending only, shared for reading and writing but
// never for deletion, a reparse point opened as itself.
HANDLE Open(const std::string& path, DWORD disposition) {
  return CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// The stream of `file`, just opened on `path`, once it proves a file on disk.
std::unique_ptr<OutputStream> Stream(HANDLE file, const std::string& path) {
  auto stream = std::make_unique<WindowsOutputStream>(file, path);
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(file, &information))
    throw LastOsFailure("open", path);
  if ((information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ||
      GetFileType(file) != FILE_TYPE_DISK) {
    throw windows::OsFailure("open", path, ERROR_CANT_ACCESS_FILE);
  }
  return stream;
}

class WindowsFileSystem final : public FileSystem {
 public:
  std::unique_ptr<OutputStream> OpenForAppend(const std::string& path) override {
    HANDLE file = Open(path, OPEN_ALWAYS);
    if (file == INVALID_HANDLE_VALUE)
      throw LastOsFailure("open", path);
    return Stream(file, path);
  }

  // CREATE_NEW fails for any name that exists, a reparse point included.
  std::unique_ptr<OutputStream> CreateForAppend(const std::string& path) override {
    HANDLE file = Open(path, CREATE_NEW);
    if (file == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)
        return nullptr;
      throw windows::OsFailure("open", path, error);
    }
    return Stream(file, path);
  }

  bool FolderExists(const std::string& path) override {
    const DWORD attributes = GetFileAttributesW(Widen(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
  }

  bool FileExists(const std::string& path) noexcept override {
    try {
      return GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
    } catch (const std::bad_alloc&) {
      return false;  // as for a name the system cannot look at
    }
  }

  void CreateFolder(const std::string& path) override {
    if (!CreateDirectoryW(Widen(path).c_str(), nullptr)) {
      throw LastOsFailure("create folder", path);
    }
  }

  std::vector<std::string> ListFiles(const std::string& folder) override {
    // An empty path would list the current folder, which is not the data folder.
    if (folder.empty())
      throw windows::OsFailure("list", folder, ERROR_PATH_NOT_FOUND);
    std::vector<std::string> names;
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW(AllIn(folder).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_NOT_FOUND)
        return names;
      throw LastOsFailure("list", folder);
    }
    const windows::UniqueFind owned(search);
    do {
      if (!(found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        names.push_back(windows::Narrow(found.cFileName));
      }
    } while (FindNextFileW(search, &found));
    if (GetLastError() != ERROR_NO_MORE_FILES)
      throw LastOsFailure("list", folder);
    return names;
  }

  std::uint64_t FileSize(const std::string& path) override {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &data)) {
      throw LastOsFailure("size of", path);
    }
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  }

  void RenameNoReplace(const std::string& from, const std::string& to) override {
    // Without MOVEFILE_REPLACE_EXISTING an existing target makes the call fail.
    if (!MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), 0)) {
      const DWORD error = GetLastError();
      throw windows::OsFailure("rename", from + " to " + to, error);
    }
  }

  void ForceDelete(const std::string& path) override {
    const std::wstring wide = Widen(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
      if (!SetFileAttributesW(wide.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
        throw LastOsFailure("delete", path);
      }
    }
    if (!DeleteFileW(wide.c_str()))
      throw LastOsFailure("delete", path);
  }

  // NTFS makes a rename or a deletion durable through its own journal; Windows
  // has no call that syncs a folder.
  void SyncFolder(const std::string&) override {}
};

}  // namespace

std::unique_ptr<FileSystem> MakeFileSystem() {
  return std::make_unique<WindowsFileSystem>();
}

}  // namespace pbx::platform
