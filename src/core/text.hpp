#pragma once

#include <string>
#include <string_view>

namespace pbx {

/// `c` lower-cased when it is one of A to Z; any other byte unchanged.
constexpr char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

/// `text` with A to Z lower-cased; every other byte unchanged.
std::string LowerAscii(std::string_view text);

/// Whether `a` and `b` are the same text but for the case of A to Z.
bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b);

/// `text` without the spaces (U+0020 only) at its ends.
std::string_view TrimSpaces(std::string_view text);

/// `text` without the spaces, tabs and CRs at its ends.
std::string_view TrimBlanksAndReturns(std::string_view text);

/// `text` without the spaces and tabs at its ends.
std::string_view TrimBlanks(std::string_view text);

/// Whether `c` is ASCII white space: space, tab, CR, LF, vertical tab, form
/// feed (what the C library's isspace takes in the "C" locale, in any locale).
constexpr bool IsAsciiWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

/// `text` without the ASCII white space (IsAsciiWhiteSpace) at its ends.
std::string_view TrimAsciiWhiteSpace(std::string_view text);

/// The first line of `text`, without its LF, which `text` then no longer
/// holds; the rest of `text` when it has no LF.
std::string_view TakeLine(std::string_view& text);

/// UTF-8 (IsUtf8, Utf8CutBefore, AppendUtf8): core/utf8.hpp.

/// A span of seconds for a person: "45 s", "12 min", "3 h 5 min", "2 d 4 h";
/// "0 s" for a negative span.
std::string SpanText(double seconds);

}  // namespace pbx
