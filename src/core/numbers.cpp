#include "core/numbers.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "core/run_time_error.hpp"

namespace pbx {
namespace {

struct Parsed {
  double value = 0;
  std::size_t consumed = 0;  // characters of the number, 0 when there is none
};

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

int HexDigit(char c) {
  if (IsDigit(c))
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// "&H..." or "&O...": up to 16 bits the value is a signed 16-bit integer,
// above that a signed 32-bit one; digits past 32 bits are not read.
Parsed ParseRadix(std::string_view text) {
  if (text.size() < 2 || text[0] != '&')
    return {};
  const char kind = text[1];
  const int radix = (kind == 'h' || kind == 'H') ? 16 : (kind == 'o' || kind == 'O') ? 8 : 0;
  if (radix == 0)
    return {};
  std::uint64_t value = 0;
  std::size_t i = 2;
  for (; i < text.size(); ++i) {
    const int digit = HexDigit(text[i]);
    if (digit < 0 || digit >= radix)
      break;
    const std::uint64_t next = value * radix + digit;
    if (next > 0xFFFFFFFFu)
      break;
    value = next;
  }
  if (i == 2)
    return {};
  Parsed parsed{0, i};
  if (value <= 0xFFFFu) {
    parsed.value = static_cast<std::int16_t>(static_cast<std::uint16_t>(value));
  } else {
    parsed.value = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
  }
  return parsed;
}

// Whether a number that from_chars finds out of range is too large rather than
// too small. The place of its first significant digit decides, not the sign of
// its exponent: "0.000...1" is tiny, "1000...0e-10" may be huge.
bool IsHuge(std::string_view digits) {
  const std::size_t e = digits.find('e');
  const std::string_view mantissa = digits.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view written = digits.substr(e + 1);
    const bool negative = !written.empty() && written.front() == '-';
    if (!written.empty() && (written.front() == '+' || written.front() == '-'))
      written.remove_prefix(1);
    for (char c : written)
      exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000);
    if (negative)
      exponent = -exponent;
  }
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_not_of("0.");
  if (first == std::string_view::npos)
    return false;  // zero
  // The power of ten of the first significant digit.
  const long long place = first < point ? static_cast<long long>(point - first) - 1
                                        : -static_cast<long long>(first - point);
  return place + exponent > 0;
}

// The longest leading decimal number: sign, digits with at most one full stop,
// an exponent introduced by E or D.
Parsed ParseDecimal(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    negative = text[i++] == '-';
  std::string digits;
  bool anyDigit = false;
  while (i < text.size() && IsDigit(text[i]))
    digits += text[i++], anyDigit = true;
  if (i < text.size() && text[i] == '.') {
    digits += text[i++];
    while (i < text.size() && IsDigit(text[i]))
      digits += text[i++], anyDigit = true;
  }
  if (!anyDigit)
    return {};
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E' || text[i] == 'd' || text[i] == 'D')) {
    std::size_t j = i + 1;
    std::string exponent = "e";
    if (j < text.size() && (text[j] == '+' || text[j] == '-'))
      exponent += text[j++];
    const std::size_t exponentDigits = j;
    while (j < text.size() && IsDigit(text[j]))
      exponent += text[j++];
    if (j > exponentDigits) {
      digits += exponent;
      i = j;
    }
  }
  double value = 0;
  const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (result.ec == std::errc::result_out_of_range) {
    // Too large a magnitude is infinite (and overflows any width); too small is 0.
    value = IsHuge(digits) ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return {negative ? -value : value, i};
}

Parsed ParseNumber(std::string_view text) {
  if (!text.empty() && text[0] == '&')
    return ParseRadix(text);
  return ParseDecimal(text);
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n';
}

template <typename Int>
Int RoundTo(double value) {
  const double rounded = std::nearbyint(value);  // the default mode rounds halves to even
  if (!(rounded >= std::numeric_limits<Int>::min() && rounded <= std::numeric_limits<Int>::max())) {
    throw OverflowError();
  }
  return static_cast<Int>(rounded);
}

double StrictValue(std::string_view text) {
  while (!text.empty() && IsBlank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back()))
    text.remove_suffix(1);
  const Parsed parsed = ParseNumber(text);
  if (parsed.consumed == 0 || parsed.consumed != text.size())
    throw TypeMismatchError();
  return parsed.value;
}

}  // namespace

double NumericValue(std::string_view text) {
  std::string packed;
  packed.reserve(text.size());
  for (char c : text) {
    if (!IsBlank(c))
      packed += c;
  }
  return ParseNumber(packed).value;
}

std::int16_t RoundToInt16(double value) {
  return RoundTo<std::int16_t>(value);
}
std::int32_t RoundToInt32(double value) {
  return RoundTo<std::int32_t>(value);
}

std::int16_t StrictToInt16(std::string_view text) {
  return RoundToInt16(StrictValue(text));
}
std::int32_t StrictToInt32(std::string_view text) {
  return RoundToInt32(StrictValue(text));
}

}  // namespace pbx
