// The two conversions of text to numbers, on any text: the lenient numeric
// value with both roundings, and the strict conversion of both widths. Besides
// crashes and undefined behaviour it checks what holds for every input: a
// rounding lies within 0.5 and sends halves to the even side, it fails exactly
// outside its width, the strict conversion agrees with the lenient one on every
// text it takes, and nothing but RunTimeError is ever thrown (any other
// exception escapes and ends the run).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "core/numbers.hpp"
#include "core/run_time_error.hpp"

namespace pbx::fuzz {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n';
}

// The message of a failed check, made only when one fails.
auto Describe(std::string_view what, std::string_view text) {
  return [=] { return std::string(what) + " for text \"" + Printable(text) + "\""; };
}

auto Describe(std::string_view what, double value) {
  return [=] {
    char number[64];
    std::snprintf(number, sizeof number, "%.17g", value);
    return std::string(what) + " for value " + number;
  };
}

// The rounding of `value` to Int, or nullopt for the overflow it raised.
template <typename Int>
std::optional<Int> Round(double value) {
  try {
    if constexpr (sizeof(Int) == 2) {
      return RoundToInt16(value);
    } else {
      return RoundToInt32(value);
    }
  } catch (const RunTimeError& e) {
    Check(e.Number() == RunTimeError::kOverflow, Describe("rounding raised no overflow", value));
    return std::nullopt;
  }
}

template <typename Int>
void CheckRounding(double value) {
  // The values that round into the width: halves at the ends go to the even
  // neighbour, so the lower end is in and the upper one is out. Both are exact
  // doubles; NaN is in neither.
  const double lowest = static_cast<double>(std::numeric_limits<Int>::min()) - 0.5;
  const double highest = static_cast<double>(std::numeric_limits<Int>::max()) + 0.5;
  const bool fits = value >= lowest && value < highest;
  const std::optional<Int> rounded = Round<Int>(value);
  Check(rounded.has_value() == fits,
        Describe(fits ? "overflow inside the width" : "no overflow outside the width", value));
  if (!rounded)
    return;
  const double distance = std::fabs(static_cast<double>(*rounded) - value);  // exact: both are near
  Check(distance <= 0.5, Describe("rounding is not to the nearest integer", value));
  Check(distance < 0.5 || *rounded % 2 == 0, Describe("a half did not go to the even side", value));
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The C library's reading of the leading decimal number of `packed` (a text
// without blanks), or nullopt when it starts with none or with "&". The scan is
// the rule's; the conversion is the library's, correctly rounded like ours.
std::optional<double> LibraryDecimal(std::string_view packed) {
  std::string number;
  std::size_t i = 0;
  const auto take = [&] { number += packed[i++]; };
  if (i < packed.size() && (packed[i] == '+' || packed[i] == '-'))
    take();
  bool anyDigit = false;
  while (i < packed.size() && IsDigit(packed[i]))
    take(), anyDigit = true;
  if (i < packed.size() && packed[i] == '.') {
    take();
    while (i < packed.size() && IsDigit(packed[i]))
      take(), anyDigit = true;
  }
  if (!anyDigit)
    return std::nullopt;
  if (i < packed.size() && std::string_view("eEdD").find(packed[i]) != std::string_view::npos) {
    std::size_t j = i + 1;
    if (j < packed.size() && (packed[j] == '+' || packed[j] == '-'))
      ++j;
    if (j < packed.size() && IsDigit(packed[j])) {
      number += 'e';
      number.append(packed.substr(i + 1, j - i - 1));
      while (j < packed.size() && IsDigit(packed[j]))
        number += packed[j++];
    }
  }
  return std::strtod(number.c_str(), nullptr);
}

void CheckNumericValue(std::string_view text) {
  const double value = NumericValue(text);
  Check(!std::isnan(value), Describe("numeric value is NaN", text));

  std::string packed;
  for (const char c : text) {
    if (!IsBlank(c))
      packed += c;
  }
  Check(NumericValue(packed) == value, Describe("blanks changed the numeric value", text));
  if (const std::optional<double> library = LibraryDecimal(packed)) {
    // Below the normal range either reading is fine: both round to 0.
    const bool tiny = std::fpclassify(*library) == FP_SUBNORMAL;
    Check(value == *library || (tiny && value == 0),
          Describe("the numeric value is not the C library's reading", text));
  }
  // No number goes on with "x", so appending it must change nothing.
  Check(NumericValue(std::string(text) + "x") == value,
        Describe("trailing text changed the numeric value", text));

  CheckRounding<std::int16_t>(value);
  CheckRounding<std::int32_t>(value);
}

enum class Strict { kTaken, kTypeMismatch, kOverflow };

template <typename Int>
Strict StrictOutcome(std::string_view text, Int& result) {
  try {
    if constexpr (sizeof(Int) == 2) {
      result = StrictToInt16(text);
    } else {
      result = StrictToInt32(text);
    }
    return Strict::kTaken;
  } catch (const RunTimeError& e) {
    if (e.Number() == RunTimeError::kTypeMismatch)
      return Strict::kTypeMismatch;
    Check(e.Number() == RunTimeError::kOverflow,
          Describe("strict conversion raised an unexpected error", text));
    return Strict::kOverflow;
  }
}

template <typename Int>
void CheckStrict(std::string_view text) {
  Int strict = 0;
  const Strict outcome = StrictOutcome(text, strict);
  if (outcome == Strict::kTypeMismatch)
    return;
  // The strict conversion took the whole text as a number, so the lenient one
  // reads the same number and must round it alike.
  const std::optional<Int> lenient = Round<Int>(NumericValue(text));
  if (outcome == Strict::kOverflow) {
    Check(!lenient, Describe("strict conversion overflows where the lenient one does not", text));
    return;
  }
  Check(lenient == strict, Describe("strict and lenient conversions disagree", text));

  Int padded = 0;
  const std::string around = " \t" + std::string(text) + "\n ";
  Check(StrictOutcome(around, padded) == Strict::kTaken && padded == strict,
        Describe("blanks around the text changed the strict conversion", text));
}

void CheckStrictWidths(std::string_view text) {
  std::int16_t narrow = 0;
  std::int32_t wide = 0;
  const Strict outcome16 = StrictOutcome(text, narrow);
  const Strict outcome32 = StrictOutcome(text, wide);
  Check((outcome16 == Strict::kTypeMismatch) == (outcome32 == Strict::kTypeMismatch),
        Describe("the widths disagree on whether the text is a number", text));
  if (outcome16 == Strict::kTaken)
    Check(outcome32 == Strict::kTaken && wide == narrow,
          Describe("the widths disagree on the value", text));
}

}  // namespace
}  // namespace pbx::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pbx::fuzz;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckNumericValue(text);
  CheckStrict<std::int16_t>(text);
  CheckStrict<std::int32_t>(text);
  CheckStrictWidths(text);

  // The same bytes as a double reach the roundings with values no text gives.
  if (size >= sizeof(double)) {
    double value = 0;
    std::memcpy(&value, data, sizeof value);
    CheckRounding<std::int16_t>(value);
    CheckRounding<std::int32_t>(value);
  }
  return 0;
}
