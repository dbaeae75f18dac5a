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

/// Reads an INI settings file. Section and key names match regardless of case;
/// of two like-named keys in a section the first counts; a key present with an
/// empty value reads as the empty text.
class IniReader {
 public:
  virtual ~IniReader() = default;

  /// Takes the file at `path`; nothing is read yet.
  virtual void SetPath(std::string path) = 0;
  /// The path that was set.
  virtual const std::string& Path() const = 0;
  /// Below 1 when the file does not exist (or cannot be read); otherwise at
  /// least 1.
  virtual std::int32_t Count() = 0;

  /// The value text of `key` in `section`, or `defaultText` when the section
  /// does not hold the key.
  virtual std::string ReadKey(std::string_view section, std::string_view key,
                              std::string_view defaultText) = 0;

  /// The entries of `section` in file order. Throws RunTimeError when the file
  /// has no such section.
  virtual std::vector<IniEntry> SectionEntries(std::string_view section) = 0;
};

/// A new reader of this platform.
std::unique_ptr<IniReader> MakeIniReader();

}  // namespace pbx::platform
