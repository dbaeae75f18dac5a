#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pbx::platform {

/// A file opened for appending. Every Write is one call to the operating system:
/// nothing is buffered in the process, so data handed over survives the process
/// being killed. Destroying an open stream closes it without reporting.
class OutputStream {
 public:
  virtual ~OutputStream() = default;

  /// Appends `data` whole (retrying short writes). Throws RunTimeError with the
  /// system's text on failure; the stream stays open and usable.
  virtual void Write(std::string_view data) = 0;

  /// Write, for data that joins several records: where a failure ends it,
  /// `written` holds how many leading bytes of `data` the file took before it,
  /// so that the caller knows which records landed whole. Throws RunTimeError
  /// as Write does. A stream that cannot tell reports none taken.
  virtual void Append(std::string_view data, std::size_t& written) {
    written = 0;
    Write(data);
    written = data.size();
  }

  /// Cuts the file back to its first `size` bytes (no more than it holds), so
  /// that the next write lands there: what a failed or short write left of
  /// its data goes. Throws RunTimeError with the system's text; the stream
  /// stays open and usable.
  virtual void Truncate(std::uint64_t size) = 0;
  /// Flushes the file to disk and closes it. Throws RunTimeError when the flush
  /// or the close fails; the stream is closed all the same and must not be used.
  virtual void Close() = 0;

  /// True when the file has lost its name while open (its folder was removed,
  /// say): what is written to it then can never be found. Never throws.
  virtual bool Removed() const noexcept = 0;
};

/// The folder and file operations of the capture files. Paths are UTF-8 text.
/// A file is named relative to its folder, which is opened for the one
/// operation: no call follows a symbolic link (or, on Windows, a reparse
/// point) in place of the file's name (the folder itself may be one), and each
/// finds a folder that was removed and made again. Every call may be made from
/// any thread; the implementations keep no state between calls.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  /// Opens `path` for appending, creating it when missing (mode 0640 on POSIX),
  /// never truncating. A link, a folder, a device or a FIFO under the name is
  /// refused. Throws RunTimeError with the system's text.
  virtual std::unique_ptr<OutputStream> OpenForAppend(const std::string& path) = 0;

  /// Creates `path` for appending, as OpenForAppend opens it, but only when
  /// nothing has the name yet: the check and the creation are one step of the
  /// system, so two creators never share a file. Null when the name is taken
  /// (a file, a link, a folder, anything); nothing is opened or followed then.
  /// Throws RunTimeError with the system's text for any other failure.
  virtual std::unique_ptr<OutputStream> CreateForAppend(const std::string& path) = 0;

  virtual bool FolderExists(const std::string& path) = 0;
  /// Whether a file (of any kind) has the name `path`. Never throws.
  virtual bool FileExists(const std::string& path) noexcept = 0;
  /// Creates one folder (not its parents; mode 0750 on POSIX). Throws
  /// RunTimeError.
  virtual void CreateFolder(const std::string& path) = 0;

  /// The names of the plain files directly in `folder` (no subfolders, no
  /// links), in the order the file system lists them. Throws RunTimeError when the folder
  /// cannot be listed.
  virtual std::vector<std::string> ListFiles(const std::string& folder) = 0;

  /// The size of a file in bytes (of a link itself, never its target). Throws
  /// RunTimeError.
  virtual std::uint64_t FileSize(const std::string& path) = 0;

  /// Renames `from` to `to` in the same folder; never replaces an existing
  /// `to`. Throws RunTimeError (an existing target, a file in use).
  virtual void RenameNoReplace(const std::string& from, const std::string& to) = 0;

  /// Deletes a file, a read-only one included. Throws RunTimeError.
  virtual void ForceDelete(const std::string& path) = 0;

  /// Makes the names in `folder` durable (renames, deletions). Where the system
  /// needs no such step it does nothing. Throws RunTimeError.
  virtual void SyncFolder(const std::string& folder) = 0;

  /// Flushes each of `streams` to disk and closes it, as its own Close does,
  /// but where the system can, for about one flush of the disk for them all
  /// rather than one each. `failures[i]` (as many as `streams`) gets what
  /// Close would have thrown for `streams[i]`, and stays null when the file
  /// reached disk. Never throws.
  virtual void CloseTogether(std::span<OutputStream* const> streams,
                             std::span<std::exception_ptr> failures) noexcept {
    for (std::size_t i = 0; i < streams.size(); ++i) {
      try {
        streams[i]->Close();
      } catch (...) {
        failures[i] = std::current_exception();
      }
    }
  }
};

/// The file system of this platform.
std::unique_ptr<FileSystem> MakeFileSystem();

}  // namespace pbx::platform
