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

/// `at`, or the nearest place before it where a UTF-8 sequence begins, so
/// that `text` cut there splits no character (`at` at most text.size()).
std::size_t Utf8CutBefore(std::string_view text, std::size_t at) noexcept;

/// A span of seconds for a person: "45 s", "12 min", "3 h 5 min", "2 d 4 h";
/// "0 s" for a negative span.
std::string SpanText(double seconds);

}  // namespace pbx
