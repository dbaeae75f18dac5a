#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pbx {

/// The length (1 to 4) of the well-formed UTF-8 sequence that begins at `at`
/// in `text`, or 0 when none does there: a byte that begins no sequence, a
/// sequence cut short by the end of `text` or by a byte that does not go on
/// it, an overlong form, a surrogate, a code point above U+10FFFF; 0 too when
/// `at` is at or past the end.
std::size_t Utf8SequenceAt(std::string_view text, std::size_t at) noexcept;

/// Whether all of `text` is well-formed UTF-8 (Utf8SequenceAt all the way).
bool IsUtf8(std::string_view text) noexcept;

/// `at`, or the nearest place before it where a UTF-8 sequence begins, so
/// that `text` cut there splits no character (`at` at most text.size()).
std::size_t Utf8CutBefore(std::string_view text, std::size_t at) noexcept;

/// Appends the UTF-8 form of the code point `c` (at most U+10FFFF) to `text`.
void AppendUtf8(std::string& text, char32_t c);

}  // namespace pbx
