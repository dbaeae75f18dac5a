#include "core/numbers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/run_time_error.hpp"

namespace pbx {
namespace {

struct NumericCase {
  const char* text;
  double value;
};

// The lenient reading of settings and site keys.
const NumericCase kNumericCases[] = {
    // Plain numbers.
    {"600", 600},
    {"90.5", 90.5},
    {"-3", -3},
    {"+7", 7},
    {".5", 0.5},
    {"5.", 5},
    // Exponents with E or D in either case.
    {"2e3", 2000},
    {"2E3", 2000},
    {"2d3", 2000},
    {"2D-1", 0.2},
    {"1e+2", 100},
    // An exponent letter without digits ends the number before it.
    {"2e", 2},
    {"2e+", 2},
    // Blanks are skipped everywhere, also between digits.
    {"1 20", 120},
    {" \t12\n3 ", 123},
    {"- 4", -4},
    // Trailing text is ignored; no number reads as 0.
    {"10 minutes", 10},
    {"5005abc", 5005},
    {"0x1389", 0},
    {"12,5", 12},
    {"1.2.3", 1.2},
    {"yes", 0},
    {"", 0},
    {"-", 0},
    {".", 0},
    {"abc12", 0},
    // Hexadecimal and octal: up to 16 bits as a signed 16-bit value.
    {"&HFFFF", -1},
    {"&hff", 255},
    {"&H7FFF", 32767},
    {"&H8000", -32768},
    {"&H10000", 65536},
    {"&O17", 15},
    {"&o177777", -1},
    {"&H", 0},
    {"&X1", 0},
    {"&HFFzz", 255},
};

TEST(NumericValue, ReadsTheLeadingNumber) {
  for (const auto& c : kNumericCases) {
    EXPECT_DOUBLE_EQ(NumericValue(c.text), c.value) << "text=\"" << c.text << "\"";
  }
}

struct RoundCase {
  double value;
  std::optional<std::int32_t> int32;  // nullopt: overflow
  std::optional<std::int16_t> int16;
};

const RoundCase kRoundCases[] = {
    // Halves go to the even neighbour.
    {90.5, 90, 90},
    {91.5, 92, 92},
    {-2.5, -2, -2},
    {0.5, 0, 0},
    {1.5, 2, 2},
    {2.4999, 2, 2},
    // The edges of the widths.
    {32767, 32767, 32767},
    {32767.5, 32768, std::nullopt},
    {-32768.5, -32768, -32768},
    {-32769, -32769, std::nullopt},
    {40000, 40000, std::nullopt},
    {2147483647, 2147483647, std::nullopt},
    {3000000000.0, std::nullopt, std::nullopt},
    {-2147483648.0, -2147483648LL, std::nullopt},
    {NumericValue("1e400"), std::nullopt, std::nullopt},
    // Beyond a double's range the place of the first digit decides, not the
    // exponent's sign.
    {NumericValue("0." + std::string(400, '0') + "1"), 0, 0},
    {NumericValue("1" + std::string(400, '0') + "e-10"), std::nullopt, std::nullopt},
    {NumericValue("-1" + std::string(400, '0')), std::nullopt, std::nullopt},
};

TEST(Rounding, HalvesToEvenAndOverflowsOutsideTheWidth) {
  for (const auto& c : kRoundCases) {
    if (c.int32) {
      EXPECT_EQ(RoundToInt32(c.value), *c.int32) << "value=" << c.value;
    } else {
      EXPECT_THROW(RoundToInt32(c.value), RunTimeError) << "value=" << c.value;
    }
    if (c.int16) {
      EXPECT_EQ(RoundToInt16(c.value), *c.int16) << "value=" << c.value;
    } else {
      EXPECT_THROW(RoundToInt16(c.value), RunTimeError) << "value=" << c.value;
    }
  }
}

TEST(Rounding, OverflowCarriesItsOwnNumberAndText) {
  try {
    RoundToInt32(NumericValue("3000000000"));
    FAIL() << "no overflow";
  } catch (const RunTimeError& e) {
    EXPECT_EQ(e.Number(), RunTimeError::kOverflow);
    EXPECT_EQ(e.Description(), "Overflow");
  }
}

struct StrictCase {
  const char* text;
  std::optional<std::int16_t> value;  // nullopt: a run-time error
  std::int32_t error = 0;
};

const StrictCase kStrictCases[] = {
    // Whole numbers, as keys are written.
    {"12", 12},
    {"012", 12},
    {" 12 ", 12},
    {"-3", -3},
    {"12.0", 12},
    {"12.5", 12},
    {"13.5", 14},
    {"1e2", 100},
    {"&H10", 16},
    // Anything but a number is a type mismatch.
    {"12abc", std::nullopt, RunTimeError::kTypeMismatch},
    {"abc", std::nullopt, RunTimeError::kTypeMismatch},
    {"", std::nullopt, RunTimeError::kTypeMismatch},
    {"1 2", std::nullopt, RunTimeError::kTypeMismatch},
    {"12,", std::nullopt, RunTimeError::kTypeMismatch},
    // Outside 16 bits is an overflow.
    {"40000", std::nullopt, RunTimeError::kOverflow},
};

TEST(StrictConversion, TakesTheWholeText) {
  for (const auto& c : kStrictCases) {
    if (c.value) {
      EXPECT_EQ(StrictToInt16(c.text), *c.value) << "text=\"" << c.text << "\"";
      EXPECT_EQ(StrictToInt32(c.text), *c.value) << "text=\"" << c.text << "\"";
      continue;
    }
    try {
      StrictToInt16(c.text);
      ADD_FAILURE() << "no error for text=\"" << c.text << "\"";
    } catch (const RunTimeError& e) {
      EXPECT_EQ(e.Number(), c.error) << "text=\"" << c.text << "\"";
    }
  }
  EXPECT_EQ(StrictToInt32("40000"), 40000);
}

}  // namespace
}  // namespace pbx
