#pragma once

// The file operations of the forwarder, beside the capture files' FileSystem:
// looking at a file, reading a stretch of it, and replacing a small file of
// its own whole. Paths are UTF-8 text; every call may be made from any thread.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace pbx::platform {

/// What has a name, as StatusOf finds it.
struct FileStatus {
  /// Whether a regular file has the name: a link (never followed), a folder, a
  /// FIFO or a device under it counts as none, and so does a name that is
  /// missing or cannot be looked at.
  bool exists = false;
  std::uint64_t size = 0;
  /// When its content last changed, on the wall clock.
  std::chrono::system_clock::time_point modified;
};

/// The status of `path` itself. Never throws.
FileStatus StatusOf(const std::string& path) noexcept;

/// Reads [offset, offset + length) of `path` into `bytes` (resized to
/// `length`). False when the file holds less, when it cannot be opened or read,
/// or when what has the name is no regular file: a link is never followed, and
/// a FIFO put there is never waited on. Throws only std::bad_alloc.
bool ReadFileRange(const std::string& path, std::uint64_t offset, std::uint64_t length,
                   std::string& bytes);

/// Puts `text` in place of what `path` holds so that, whenever the process or
/// the machine stops, `path` holds either all of the old text or all of the
/// new: writes `path` + ".tmp" (created with mode 0600 on POSIX; a link under
/// that name is not followed), flushes it to disk, renames it over `path` and
/// makes the rename durable. Throws RunTimeError "Can't create <path>.tmp: ...",
/// "Can't write ...", "Can't flush ..." or "Can't rename over <path>: ..." with
/// the system's reason and its code as the number; the temporary file may then
/// stay, and `path` is as it was.
void ReplaceFileDurably(const std::string& path, std::string_view text);

}  // namespace pbx::platform
