/*
 * Small text helpers that work on bytes and ASCII only, without regard to locale. The trimming
 * functions share one helper and differ only in the set of bytes they strip; like TakeLine they
 * return views into the caller's text, which must outlive them. SpanText picks its units by the
 * size of the span.
 */
#include "core/text.hpp"

#include <cstdint>

namespace pbx {
namespace {

// `text` without the bytes of `blanks` at its ends.
std::string_view Trimmed(std::string_view text, std::string_view blanks) {
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos)
    return {};
  // Can't fail: the search above has found a byte that stays.
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// "2 h" or "2 h 5 min": the smaller unit only when it is not 0.
std::string TwoUnits(std::int64_t large, std::string_view largeUnit, std::int64_t small,
                     std::string_view smallUnit) {
  std::string text = std::to_string(large);
  text.append(" ").append(largeUnit);
  if (small != 0)
    text.append(" ").append(std::to_string(small)).append(" ").append(smallUnit);
  return text;
}

}  // namespace

std::string LowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    c = LowerAscii(c);
  return lower;
}

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i]))
      return false;
  }
  return true;
}

std::string_view TrimSpaces(std::string_view text) {
  return Trimmed(text, " ");
}

std::string_view TrimBlanksAndReturns(std::string_view text) {
  return Trimmed(text, " \t\r");
}

std::string_view TakeLine(std::string_view& text) {
  const std::size_t end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  // Without an LF the whole text is taken, so a loop that runs until `text` is empty ends.
  // "a\n\nb" gives "a", "" and "b"; an LF at the very end adds no empty line.
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

std::string_view TrimBlanks(std::string_view text) {
  return Trimmed(text, " \t");
}

std::string_view TrimAsciiWhiteSpace(std::string_view text) {
  return Trimmed(text, " \t\r\n\v\f");
}

std::string SpanText(double seconds) {
  const auto whole = static_cast<std::int64_t>(seconds < 0 ? 0 : seconds);
  const auto minutes = whole / 60;
  const auto hours = minutes / 60;
  const auto days = hours / 24;
  if (whole < 60)
    return std::to_string(whole) + " s";
  if (minutes < 60)
    return std::to_string(minutes) + " min";
  if (hours < 24)
    return TwoUnits(hours, "h", minutes % 60, "min");
  // Units below the second are dropped, not rounded: 187500 s is 3125 min, or 52 h, and reads "2 d
  // 4 h" without its last 5 min.
  return TwoUnits(days, "d", hours % 24, "h");
}

}  // namespace pbx
