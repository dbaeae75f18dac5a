#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pbx::platform {

/// One entry of a section: its key and value texts as written.
struct IniEntry {
  std::string key;
  std::string value;
  /// The line of the file it stands on, counting from 1; 0 when it stands on
  /// none.
  std::int32_t line = 0;
};

/// One section header line of a file: the name it writes and its line.
struct IniHeader {
  std::string name;
  std::int32_t line = 0;
};

/// A line that is neither an entry, a header, a comment nor empty: the reader
/// passes over it.
struct IniIgnoredLine {
  enum class Kind {
    kNoEquals,        ///< no "=" before any inline comment (a bare word, "key: value")
    kUnclosedHeader,  ///< a "[" without its "]"
  };
  std::int32_t line = 0;
  /// The line without the blanks at its ends.
  std::string text;
  Kind kind = Kind::kNoEquals;
};

/// How a file is laid out beyond its entries, for a person checking it: every
/// header in file order (a repeated one included) and every line passed over.
struct IniOutline {
  std::vector<IniHeader> headers;
  std::vector<IniIgnoredLine> ignored;
};

/// Reads an INI settings file. Both platforms read the file with their own
/// calls (ini_file.hpp) and parse it with one parser (ini_text.hpp), so that one
/// settings file means the same on both.
///
/// - The file may hold at most 1 MiB; it must be a regular file (or a link to
///   one). A folder, a FIFO or a device in its place is refused without being
///   waited on.
/// - A UTF-16 file (little- or big-endian) with its byte order mark is read as
///   UTF-8, a UTF-8 byte order mark is skipped; any other file is taken byte for
///   byte, without conversion (so texts are UTF-8 when the file is).
/// - One item a line; CR LF, LF and a lone CR each end a line. Blanks (space,
///   tab, CR, vertical tab, form feed) at the start and end of a line are
///   ignored, so an indented line is an ordinary line, never the continuation
///   of the line before. Lines have no length limit.
/// - A line whose first character (after blanks) is ";" or "#" is a comment; so
///   is an empty line.
/// - "[name]" opens a section. The name is the text between "[" and the first
///   "]", blanks around it ignored; anything after the "]" is ignored. A line
///   that starts with "[" but has no "]" (before an inline comment) is ignored,
///   and the section before it goes on.
/// - "key=value" is an entry, split at the first "="; only "=" separates.
///   Blanks around the key and the value are removed. A ";" that follows a blank
///   starts an inline comment, which is not part of the value ("a = b ; c" reads
///   "b", "a = b;c" reads "b;c"); a line whose inline comment starts before any
///   "=" is no entry. There is no quoting: quotes are part of the value. Entries
///   before the first section header belong to a section with the empty name.
/// - Any other line (a bare word, "key: value") is ignored.
/// - Section and key names match regardless of case (A to Z only). Like-named
///   sections are one section: their entries in file order. Of two like-named
///   keys in a section the first counts; a key present with an empty value
///   reads as the empty text.
/// - Count is 1 plus the number of entries in the whole file.
/// - The file is read once, at the first call after SetPath.
class IniReader {
 public:
  virtual ~IniReader() = default;

  /// Takes the file at `path`; nothing is read yet. Forgets an earlier file.
  virtual void SetPath(std::string path) = 0;
  /// The path that was set.
  virtual const std::string& Path() const = 0;
  /// Below 1 when the file does not exist (nothing has that path, or a link
  /// there leads nowhere); otherwise at least 1, even for an empty file or one that
  /// cannot be read or used, which ReadKey and SectionEntries then refuse.
  /// Never throws.
  virtual std::int32_t Count() noexcept = 0;

  /// The value text of `key` in `section`, or `defaultText` when the section
  /// does not hold the key, when there is no such section, or when the file
  /// does not exist. Throws RunTimeError (512) when the file exists but cannot
  /// be used: "Can't read INI file: <path>: <the system's reason>" (no access,
  /// a folder, not a regular file, a read error), or "INI file too large:
  /// <path>: <size> ..."; the reader stays usable and throws so again.
  virtual std::string ReadKey(std::string_view section, std::string_view key,
                              std::string_view defaultText) = 0;

  /// Every entry of `section` in file order, like-named keys included (the
  /// first-counts rule is ReadKey's). Throws RunTimeError (512) when the file
  /// has no such section, does not exist, or cannot be used; the reader stays
  /// usable.
  virtual std::vector<IniEntry> SectionEntries(std::string_view section) = 0;

  /// The entry whose value ReadKey gives for `key` in `section`, or nothing
  /// when ReadKey gives the default. Throws as ReadKey does.
  virtual std::optional<IniEntry> FindKey(std::string_view section, std::string_view key) = 0;

  /// The file's headers and the lines it passes over; empty for a file that
  /// does not exist. Throws as SectionEntries does for a file that cannot be
  /// used.
  virtual IniOutline Outline() = 0;
};

/// A new reader of this platform.
std::unique_ptr<IniReader> MakeIniReader();

}  // namespace pbx::platform
