#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pbx::forward {

/// A stretch of a file's bytes: `length` bytes from `offset`.
struct ByteSpan {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const ByteSpan&) const = default;
};

/// How far one file has been forwarded.
struct Cursor {
  /// Bytes the stream acknowledged, all of them from the file's start.
  std::uint64_t bytes = 0;
  /// Whether the stream acknowledged the file's end message.
  bool ended = false;
  /// Messages that were in flight when the cursors were saved: the stream
  /// may hold a later one without an earlier, so they go again first, as
  /// they were (same offsets, same lengths, hence the same ids).
  std::vector<ByteSpan> resend;

  Cursor() = default;
  Cursor(std::uint64_t acknowledged, bool end = false, std::vector<ByteSpan> again = {})
      : bytes(acknowledged), ended(end), resend(std::move(again)) {}
  bool operator==(const Cursor&) const = default;
};

/// How far each file has been forwarded, by its base name.
using Cursors = std::map<std::string, Cursor, std::less<>>;

/// The largest cursor file read: 64 MiB. A line takes about 35 bytes, so this
/// holds some two million files, more than a data folder keeps in years of
/// rotation; a larger file is no cursor file this forwarder wrote.
inline constexpr std::uint64_t kCursorFileLimit = std::uint64_t{64} << 20;

/// What a cursor file holds, or why it cannot be taken.
struct CursorFile {
  /// Empty whenever `problem` is set: a file that is wrong in one place is
  /// not trusted in any.
  Cursors cursors;
  /// Empty when the file was taken whole or is absent; otherwise why not, as
  /// a sentence's start naming the file: "Forwarding cursor file <path> line 4
  /// is not '<file> <bytes>' (the byte count is not a whole number)",
  /// "Forwarding cursor file <path> is not a regular file but a FIFO".
  std::string problem;
  /// What the file is set aside as when `problem` is set: "bad-line-4" for a
  /// malformed line, "unreadable" for a file that could not be read at all.
  std::string asideTag;
};

/// The cursors kept in `path`: one "<base name> <bytes>" line each, the byte
/// count followed by "!" once the end message was acknowledged and by
/// "@<offset>+<length>,..." for the messages to send again ("120!",
/// "120@120+40,160+40"); empty
/// lines and lines that start with "#" are passed over. An absent file gives
/// none. The file is read as platform::ReadBoundedFile reads it, within
/// kCursorFileLimit (a FIFO or a device is refused without waiting on it).
/// Throws only std::bad_alloc.
CursorFile ReadCursorFile(const std::string& path);

/// ReadCursorFile's cursors; throws RunTimeError (512) with its problem.
Cursors LoadCursors(const std::string& path);

/// Renames the cursor file `path` out of the way, in its folder, to
/// "<path>.<tag>-<yyyymmddhhnnss>" of the local time `now`, or, where that name
/// is taken, with "-2" to "-99" after it; never replaces a file. Returns the
/// new name. Throws RunTimeError with the system's text when it cannot be
/// renamed (`path` is then where it was).
std::string SetCursorFileAside(const std::string& path, std::string_view tag, const std::tm& now);

/// Replaces `path` with `cursors` so that a crash at any moment leaves either
/// the old or the new file whole: written to "<path>.tmp", flushed to disk,
/// renamed over `path`, the folder flushed. Throws RunTimeError with the
/// system's text; `path` is then unchanged.
void SaveCursors(const std::string& path, const Cursors& cursors);

}  // namespace pbx::forward
