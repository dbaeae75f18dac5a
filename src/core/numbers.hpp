#pragma once

#include <cstdint>
#include <string_view>

namespace pbx {

/// The lenient numeric value of a text, as the settings file and the site keys
/// are read: blanks (space, tab, line feed) are skipped wherever they stand; the
/// longest leading decimal number is taken (sign, digits with at most one full
/// stop, an exponent with E or D in either case); "&H" and "&O" read a
/// hexadecimal or octal integer, where up to four hexadecimal digits give a
/// signed 16-bit value (&HFFFF is -1); trailing text is ignored; a text with no
/// number reads as 0. Throws nothing but std::bad_alloc.
double NumericValue(std::string_view text);

/// Rounds to the nearest integer, halves to the even one (90.5 -> 90, 91.5 -> 92).
/// Throws RunTimeError (overflow) when the result is outside the width's range.
std::int16_t RoundToInt16(double value);
std::int32_t RoundToInt32(double value);

/// The strict conversion of a number held as text (a `Tag`, a value of the site
/// table): the whole text, blanks around it aside, must denote a number, which
/// is rounded half to even. Throws RunTimeError: type mismatch for a text that is
/// no number, overflow for one outside the width's range.
std::int16_t StrictToInt16(std::string_view text);
std::int32_t StrictToInt32(std::string_view text);

}  // namespace pbx
