#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ini_reader.hpp"

namespace pbx::platform {

/// The largest settings file the readers take, in bytes (1 MiB).
inline constexpr std::size_t kIniFileLimit = std::size_t{1} << 20;

/// One section of a settings file with the entries of every header of its name.
struct IniSection {
  /// The name as the first header of that name writes it.
  std::string name;
  std::vector<IniEntry> entries;
};

/// The text of a settings file's bytes, as the readers parse it: a UTF-16 file
/// (little- or big-endian, with its byte order mark) becomes UTF-8, an unpaired
/// surrogate U+FFFD and a last odd byte dropped; a UTF-8 byte order mark is
/// removed; any other file is taken byte for byte, without conversion. Throws
/// only std::bad_alloc.
std::string DecodeIniBytes(std::string_view bytes);

/// The sections of `text` (decoded already) by the rules that IniReader
/// states. Like-named sections (names compared regardless of the case of A to
/// Z) are one: the entries of every header of that name, in file order. The
/// first element is the nameless section of the entries before any header,
/// present even when empty; the others follow in the order of their first
/// header. Each entry carries its line. When `outline` is given, it receives
/// every header and every line passed over. Throws only std::bad_alloc.
std::vector<IniSection> ParseIniText(std::string_view text, IniOutline* outline = nullptr);

}  // namespace pbx::platform
