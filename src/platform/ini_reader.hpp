#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pbx::platform {

/// One entry of a section: its key and value texts as written.
struct IniEntry {
  std::string key;
  std::string value;
};

/// Reads an INI settings file. Section and key names match regardless of case
/// (A to Z only); of two like-named keys in a section the first counts; a key
/// present with an empty value reads as the empty text. Of two like-named
/// sections the first counts, for ReadKey and SectionEntries alike.
///
/// What the Linux reader (posix/, on libinih) accepts; the Windows reader goes
/// through the system's profile calls and says how they differ at the top of
/// windows/ini_reader.cpp:
/// - One item a line; blanks (space, tab, CR, vertical tab, form feed) at the
///   start and end of a line are ignored, so an indented line is an ordinary
///   line, never the continuation of the line before.
/// - A line whose first character (after blanks) is ";" or "#" is a comment, of
///   any length; so is an empty line.
/// - "[name]" opens a section. The name is the text between "[" and the first
///   "]", blanks around it ignored; anything after the "]" is ignored. A line
///   that starts with "[" but has no "]" (before an inline comment) is ignored,
///   and the section before it goes on.
/// - "key=value" or "key:value" is an entry, split at the first "=" or ":".
///   Blanks around the key and the value are removed. A ";" that follows a blank
///   starts an inline comment, which is not part of the value ("a = b ; c" reads
///   "b", "a = b;c" reads "b;c"). There is no quoting: quotes are part of the
///   value. Entries before the first section header belong to a section with the
///   empty name.
/// - Any other line (a bare word with neither "=" nor ":") is ignored.
/// - A UTF-8 byte order mark at the start of the file is skipped; the rest is
///   taken byte for byte, without conversion.
/// - A non-comment line may hold at most 198 characters, blanks at its ends not
///   counted. A longer one is never cut or split: ReadKey and SectionEntries
///   fail instead, so that no part of it is read as something it is not.
/// - Count is 1 plus the number of entries in the whole file.
/// - The file is read once, at the first call after SetPath.
class IniReader {
 public:
  virtual ~IniReader() = default;

  /// Takes the file at `path`; nothing is read yet. Forgets an earlier file.
  virtual void SetPath(std::string path) = 0;
  /// The path that was set.
  virtual const std::string& Path() const = 0;
  /// Below 1 when the file does not exist or cannot be read; otherwise at least
  /// 1, even for an empty file or one that ReadKey refuses. Never throws.
  virtual std::int32_t Count() = 0;

  /// The value text of `key` in `section`, or `defaultText` when the section
  /// does not hold the key, when there is no such section, or when the file
  /// does not exist. Throws RunTimeError (512) when the file cannot be used (on
  /// Linux: it holds an over-long line); the reader stays usable and throws so
  /// again.
  virtual std::string ReadKey(std::string_view section, std::string_view key,
                              std::string_view defaultText) = 0;

  /// Every entry of `section` in file order, like-named keys included (the
  /// first-counts rule is ReadKey's). Throws RunTimeError (512) when the file
  /// has no such section, does not exist, or cannot be used; the reader stays
  /// usable.
  virtual std::vector<IniEntry> SectionEntries(std::string_view section) = 0;
};

/// A new reader of this platform.
std::unique_ptr<IniReader> MakeIniReader();

}  // namespace pbx::platform
