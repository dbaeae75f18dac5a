/*
 * Keeps the forwarding cursors in a text file, one line for each file name, and reads them back.
 * ReadCursorFile reports a bad file through `problem` and `asideTag` instead of throwing, while
 * LoadCursors turns the same problem into an exception. SetCursorFileAside renames a file to a
 * free name built from a tag and a time stamp. SaveCursors writes the form that ParseCursor
 * accepts, so the two must change together.
 */
#include "forward/cursor_file.hpp"

#include <charconv>
#include <ctime>
#include <optional>
#include <string_view>
#include <system_error>

#include "core/run_time_error.hpp"
#include "core/text.hpp"
#include "platform/bounded_file.hpp"
#include "platform/file_system.hpp"
#include "platform/plain_files.hpp"

namespace pbx::forward {
namespace {

constexpr std::string_view kHeader =
    "# pbxcollector forwarding cursors: <file base name> <bytes "
    "acknowledged>[!][@<offset>+<length>,...]";
constexpr std::string_view kWhat = "Forwarding cursor file";
constexpr int kMostAsideTries = 99;

// Reads a whole decimal number from the front of `text`, taking it off.
bool TakeNumber(std::string_view& text, std::uint64_t& number) {
  // For an unsigned number from_chars takes no sign and skips no blanks, and a value past 64 bits
  // is an error; `text` is left untouched on failure.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc{} || end == text.data())
    return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

// The cursor a line's last field says: "<bytes>[!][@<offset>+<length>,...]";
// nothing when it is no such field.
std::optional<Cursor> ParseCursor(std::string_view field) {
  Cursor cursor;
  if (!TakeNumber(field, cursor.bytes))
    return std::nullopt;
  if (field.starts_with('!')) {
    cursor.ended = true;
    field.remove_prefix(1);
  }
  if (field.empty())
    return cursor;
  if (!field.starts_with('@'))
    return std::nullopt;
  field.remove_prefix(1);
  // Each round reads one span and needs a comma to go on, so a trailing comma fails.
  // "120!@30+10,50+5" gives 120 bytes, ended, with the spans 30+10 and 50+5 to resend.
  while (true) {
    ByteSpan span;
    if (!TakeNumber(field, span.offset) || !field.starts_with('+'))
      return std::nullopt;
    field.remove_prefix(1);
    if (!TakeNumber(field, span.length))
      return std::nullopt;
    cursor.resend.push_back(span);
    if (field.empty())
      return cursor;
    if (!field.starts_with(','))
      return std::nullopt;
    field.remove_prefix(1);
  }
}

// Why `line` is no "<file> <bytes>" line; empty when it is one.
std::string_view WhatIsWrong(std::string_view line) {
  // The last space divides the line, so a file name may itself hold spaces.
  const auto space = line.rfind(' ');
  if (space == std::string_view::npos)
    return "no byte count after the file name";
  if (space == 0)
    return "no file name before the byte count";
  if (!ParseCursor(line.substr(space + 1)))
    return "the byte count is not a whole number";
  return {};
}

}  // namespace

CursorFile ReadCursorFile(const std::string& path) {
  CursorFile result;
  const platform::BoundedFile read = platform::ReadBoundedFile(path, kCursorFileLimit);
  // A missing file is no problem: the result has no cursors and an empty `problem`.
  if (read.outcome == platform::BoundedFile::Outcome::kMissing)
    return result;
  if (read.Refused()) {
    result.problem = platform::BoundedFileText(kWhat, path, read, kCursorFileLimit);
    result.asideTag = "unreadable";
    return result;
  }
  std::string_view text = read.bytes;
  // The count advances for skipped blank and comment lines too, so the number reported is the
  // line's place in the file.
  for (int number = 1; !text.empty(); ++number) {
    const std::string_view line = TakeLine(text);
    if (line.empty() || line.front() == '#')
      continue;
    const std::string_view wrong = WhatIsWrong(line);
    if (!wrong.empty()) {
      // One bad line voids the cursors read before it; the caller gets the whole file or none of
      // it.
      result.cursors.clear();
      result.problem = std::string(kWhat) + " " + path + " line " + std::to_string(number) +
                       " is not '<file> <bytes>' (" + std::string(wrong) + ")";
      result.asideTag = "bad-line-" + std::to_string(number);
      return result;
    }
    const auto space = line.rfind(' ');
    // The dereference is sound because WhatIsWrong has already parsed this same field. When a file
    // name occurs twice, the later line wins.
    result.cursors[std::string(line.substr(0, space))] = *ParseCursor(line.substr(space + 1));
  }
  return result;
}

Cursors LoadCursors(const std::string& path) {
  CursorFile read = ReadCursorFile(path);
  if (!read.problem.empty())
    throw SystemError(read.problem);
  return std::move(read.cursors);
}

std::string SetCursorFileAside(const std::string& path, std::string_view tag, const std::tm& now) {
  char stamp[32];
  const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &now);
  const std::string first = path + "." + std::string(tag) + "-" + std::string(stamp, length);
  const auto files = platform::MakeFileSystem();
  // The first try has no number and the later ones end in "-2" to "-99".
  for (int n = 1; n <= kMostAsideTries; ++n) {
    const std::string aside = n == 1 ? first : first + "-" + std::to_string(n);
    if (files->FileExists(aside))
      continue;
    try {
      // The check above can be outdated by now, so the rename itself must refuse to replace a file
      // that has just appeared.
      files->RenameNoReplace(path, aside);
      return aside;
    } catch (const RunTimeError&) {
      // Taken in the meantime: the next name. Any other failure is the
      // system's to tell.
      if (!files->FileExists(aside) || n == kMostAsideTries)
        throw;
    }
  }
  // Reached only when the last name was already taken at the check; a failed rename on the last
  // try rethrows its own error instead.
  throw SystemError("Can't set " + path + " aside: every name up to " + first + "-" +
                    std::to_string(kMostAsideTries) + " is taken");
}

void SaveCursors(const std::string& path, const Cursors& cursors) {
  // The header starts with '#', which makes ReadCursorFile skip it.
  std::string text(kHeader);
  text += '\n';
  for (const auto& [file, cursor] : cursors) {
    text += file;
    text += ' ';
    text += std::to_string(cursor.bytes);
    if (cursor.ended)
      text += '!';
    for (std::size_t i = 0; i < cursor.resend.size(); ++i) {
      text += i == 0 ? '@' : ',';
      text += std::to_string(cursor.resend[i].offset);
      text += '+';
      text += std::to_string(cursor.resend[i].length);
    }
    text += '\n';
  }
  // The text is complete before the file is touched, and replaces the old contents as a whole.
  platform::ReplaceFileDurably(path, text);
}

}  // namespace pbx::forward
