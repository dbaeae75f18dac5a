#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pbx::platform {

/// What reading a whole file within a bound gave.
struct BoundedFile {
  enum class Outcome {
    kRead,        ///< `bytes` holds the whole file
    kMissing,     ///< nothing has that name (a link that leads nowhere included)
    kNotRegular,  ///< a FIFO, a device or a socket has the name; `reason` says which
    kTooLarge,    ///< a regular file over the bound; `size` as the system gave it
    kFailed,      ///< the system refused to open or read it; `reason` is its text
  };
  Outcome outcome = Outcome::kMissing;
  std::string bytes;
  /// kNotRegular: "not a regular file but a FIFO" (a character device, ...);
  /// kFailed: the system's text ("Permission denied", a folder's "Is a
  /// directory").
  std::string reason;
  /// kTooLarge: the size the system gave at the opening; none when the file
  /// grew past the bound while it was read.
  std::optional<std::uint64_t> size;

  /// Whether the file exists but was not taken.
  bool Refused() const noexcept {
    return outcome != Outcome::kRead && outcome != Outcome::kMissing;
  }
};

/// Reads the file at `path` whole, following links, through this platform's
/// own calls: nothing that is not a regular file on a disk is read, and no
/// call waits on one (POSIX opens with O_NONBLOCK and looks at the open
/// descriptor's type, so a FIFO without a writer is refused at once; Windows
/// takes only a handle whose type is a disk file). A file over `limit` bytes
/// is refused by its size, and at most one byte past `limit` is ever read (a
/// file that grows while read). Throws only std::bad_alloc.
BoundedFile ReadBoundedFile(const std::string& path, std::uint64_t limit);

/// `limit` as a person reads it: "64 KiB", "1 MiB", "1000 bytes".
std::string SizeText(std::uint64_t limit);

/// One sentence's start for a refused `read` of the file `what` `path`:
/// "<what> <path> is not a regular file but a FIFO", "... is larger than
/// 16 MiB (16777217 bytes)", "... cannot be read: Permission denied", "...
/// does not exist". Throws only std::bad_alloc.
std::string BoundedFileText(std::string_view what, std::string_view path, const BoundedFile& read,
                            std::uint64_t limit);

}  // namespace pbx::platform
