#include "platform/ini_text.hpp"

#include <cstdint>
#include <limits>
#include <optional>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace pbx::platform {
namespace {

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeMark = "\xFF\xFE";
constexpr std::string_view kUtf16BeMark = "\xFE\xFF";
constexpr char32_t kReplacement = 0xFFFD;

std::string Utf16ToUtf8(std::string_view bytes, bool bigEndian) {
  // Integer division drops a last odd byte, so `unitAt` never reads past the end.
  const std::size_t units = bytes.size() / 2;
  auto unitAt = [&](std::size_t i) -> char32_t {
    const auto first = static_cast<unsigned char>(bytes[2 * i]);
    const auto second = static_cast<unsigned char>(bytes[2 * i + 1]);
    return bigEndian ? (char32_t{first} << 8 | second) : (char32_t{second} << 8 | first);
  };
  std::string text;
  // One byte a unit is exact for plain ASCII; other text makes the string grow.
  text.reserve(units);
  for (std::size_t i = 0; i < units; ++i) {
    const char32_t unit = unitAt(i);
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high && i + 1 < units) {
      const char32_t next = unitAt(i + 1);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        // Each half of the pair carries ten bits. D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
        // 0x1F600, and the extra step of `i` keeps the second half from being read again.
        AppendUtf8(text, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    // Only the unpaired unit is replaced; the one after it is decoded by itself in the next round.
    AppendUtf8(text, high || low ? kReplacement : unit);
  }
  return text;
}

// Where `line` has `wanted` before any inline comment (a ";" that follows a
// blank), or nothing.
std::optional<std::size_t> FindBeforeComment(std::string_view line, char wanted) {
  bool afterBlank = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == wanted)
      return i;
    if (afterBlank && line[i] == ';')
      return std::nullopt;
    afterBlank = IsAsciiWhiteSpace(line[i]);
  }
  return std::nullopt;
}

// `value` (as it follows the "=") without its inline comment and the blanks
// around it.
std::string_view ValueText(std::string_view value) {
  bool afterBlank = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (afterBlank && value[i] == ';')
      return TrimAsciiWhiteSpace(value.substr(0, i));
    afterBlank = IsAsciiWhiteSpace(value[i]);
  }
  return TrimAsciiWhiteSpace(value);
}

// Takes the next line off `rest`; CR LF, LF and a lone CR each end one.
std::string_view NextLine(std::string_view& rest) {
  const std::size_t end = rest.find_first_of("\r\n");
  const std::string_view line = rest.substr(0, end);
  if (end == std::string_view::npos) {
    rest = {};
  } else {
    // Taking CR LF as one end keeps line numbers right: "a\r\nb" leaves "b", not an empty line
    // before it. At least one character is removed here, so the parser's loop comes to an end.
    const bool crLf = rest[end] == '\r' && end + 1 < rest.size() && rest[end + 1] == '\n';
    rest.remove_prefix(end + (crLf ? 2 : 1));
  }
  return line;
}

// Finds the section or adds it at the end; handing back the existing one is what joins the entries
// of repeated headers.
IniSection& SectionNamed(std::vector<IniSection>& sections, std::string_view name) {
  for (auto& section : sections) {
    if (EqualIgnoringAsciiCase(section.name, name))
      return section;
  }
  return sections.emplace_back(IniSection{std::string(name), {}});
}

}  // namespace

std::string DecodeIniBytes(std::string_view bytes) {
  if (bytes.starts_with(kUtf16LeMark))
    return Utf16ToUtf8(bytes.substr(kUtf16LeMark.size()), false);
  if (bytes.starts_with(kUtf16BeMark))
    return Utf16ToUtf8(bytes.substr(kUtf16BeMark.size()), true);
  if (bytes.starts_with(kUtf8Mark))
    bytes.remove_prefix(kUtf8Mark.size());
  return std::string(bytes);
}

std::vector<IniSection> ParseIniText(std::string_view text, IniOutline* outline) {
  using Kind = IniIgnoredLine::Kind;
  std::vector<IniSection> sections(1);
  // An index, since a new section may move the others.
  std::size_t current = 0;
  std::int32_t lineNumber = 0;
  auto ignore = [&](std::string_view line, Kind kind) {
    if (outline)
      outline->ignored.push_back(IniIgnoredLine{lineNumber, std::string(line), kind});
  };
  while (!text.empty()) {
    const std::string_view line = TrimAsciiWhiteSpace(NextLine(text));
    // A file of 1 MiB has fewer lines than this counts.
    if (lineNumber < std::numeric_limits<std::int32_t>::max())
      ++lineNumber;
    if (line.empty() || line.front() == ';' || line.front() == '#')
      continue;
    if (line.front() == '[') {
      // A header without its "]" is ignored: the section before goes on.
      const auto close = FindBeforeComment(line, ']');
      if (!close) {
        ignore(line, Kind::kUnclosedHeader);
        continue;
      }
      const std::string_view name = TrimAsciiWhiteSpace(line.substr(1, *close - 1));
      current = static_cast<std::size_t>(&SectionNamed(sections, name) - sections.data());
      if (outline)
        outline->headers.push_back(IniHeader{std::string(name), lineNumber});
      continue;
    }
    // Only "=" separates: a line without one, or with an inline comment before
    // it, is no entry.
    const auto equals = FindBeforeComment(line, '=');
    if (!equals) {
      ignore(line, Kind::kNoEquals);
      continue;
    }
    sections[current].entries.push_back(
        IniEntry{std::string(TrimAsciiWhiteSpace(line.substr(0, *equals))),
                 std::string(ValueText(line.substr(*equals + 1))), lineNumber});
  }
  return sections;
}

}  // namespace pbx::platform
