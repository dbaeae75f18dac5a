#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace pbx::forward {

/// How far each file has been forwarded: its base name to the number of its
/// bytes the stream has acknowledged.
using Cursors = std::map<std::string, std::uint64_t, std::less<>>;

/// The cursors kept in `path`: one "<base name> <bytes>" line each. An absent
/// file gives none. Throws RunTimeError (512) for a file that cannot be read
/// or holds a line of another form, naming the path and the line's number.
Cursors LoadCursors(const std::string& path);

/// Replaces `path` with `cursors` so that a crash at any moment leaves either
/// the old or the new file whole: written to "<path>.tmp", flushed to disk,
/// renamed over `path`, the folder flushed. Throws RunTimeError with the
/// system's text; `path` is then unchanged.
void SaveCursors(const std::string& path, const Cursors& cursors);

}  // namespace pbx::forward
