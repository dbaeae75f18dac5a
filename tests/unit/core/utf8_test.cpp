#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace pbx::testing {
namespace {

TEST(Utf8CutBefore, NeverSplitsACharacter) {
  // "a", "é" (2 bytes), "€" (3 bytes), "😀" (4 bytes): sequences begin at 0,
  // 1, 3 and 6, and the text ends at 10.
  constexpr std::string_view kText = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  struct Case {
    std::size_t at;
    std::size_t cut;
  };
  const Case cases[] = {
      {0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3}, {6, 6}, {7, 6}, {9, 6}, {10, 10},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Utf8CutBefore(kText, c.at), c.cut) << "at " << c.at;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xF];
    hex += ' ';
  }
  return hex;
}

TEST(Utf8SequenceAt, TakesOnlyWellFormedSequences) {
  struct Case {
    std::string_view bytes;
    std::size_t length;  // of the sequence at 0
  };
  const Case cases[] = {
      // One to four bytes, at the edges of each length.
      {"A", 1},
      {std::string_view("\0", 1), 1},
      {"\x7F", 1},
      {"\xC2\x80", 2},
      {"\xDF\xBF", 2},
      {"\xE0\xA0\x80", 3},
      {"\xED\x9F\xBF", 3},
      {"\xEE\x80\x80", 3},
      {"\xEF\xBF\xBF", 3},
      {"\xF0\x90\x80\x80", 4},
      {"\xF4\x8F\xBF\xBF", 4},
      // Only the sequence at the start counts.
      {"\xC3\xA9\xFF", 2},
      // Bytes that begin nothing: continuations, overlong leads, past U+10FFFF.
      {"\x80", 0},
      {"\xBF", 0},
      {"\xC0\x80", 0},
      {"\xC1\xBF", 0},
      {"\xF5\x80\x80\x80", 0},
      {"\xFF", 0},
      // Overlong three- and four-byte forms, surrogates, past U+10FFFF.
      {"\xE0\x9F\xBF", 0},
      {"\xED\xA0\x80", 0},
      {"\xF0\x8F\xBF\xBF", 0},
      {"\xF4\x90\x80\x80", 0},
      // Cut short by the end, or by a byte that does not go on.
      {"\xC3", 0},
      {"\xE2\x82", 0},
      {"\xF0\x9F\x98", 0},
      {"\xC3\x41", 0},
      {"\xE2\x82\x41", 0},
      {"\xF0\x9F\x98\xC3", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8SequenceAt(c.bytes, 0), c.length) << "bytes " << Hex(c.bytes);
    EXPECT_EQ(IsUtf8(c.bytes), c.length == c.bytes.size()) << "bytes " << Hex(c.bytes);
  }
}

TEST(Utf8SequenceAt, ReadsFromWhereItIsAskedAndNothingPastTheEnd) {
  constexpr std::string_view kText = "a\xC3\xA9\xE2\x82\xAC";
  EXPECT_EQ(Utf8SequenceAt(kText, 1), 2u);
  EXPECT_EQ(Utf8SequenceAt(kText, 2), 0u);  // inside "é"
  EXPECT_EQ(Utf8SequenceAt(kText, 3), 3u);
  EXPECT_EQ(Utf8SequenceAt(kText, 6), 0u);
  EXPECT_EQ(Utf8SequenceAt(kText.substr(0, 5), 3), 0u);  // "€" cut by the view's end
  EXPECT_TRUE(IsUtf8(kText));
  EXPECT_FALSE(IsUtf8(kText.substr(0, 5)));
}

TEST(AppendUtf8, WritesEachCodePointAsItsShortestForm) {
  struct Case {
    char32_t code;
    std::string_view bytes;
  };
  const Case cases[] = {
      {U'A', "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0xE9, "\xC3\xA9"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0x20AC, "\xE2\x82\xAC"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    std::string text = "x";
    AppendUtf8(text, c.code);
    EXPECT_EQ(text.substr(1), c.bytes) << "U+" << std::hex << static_cast<unsigned>(c.code);
    EXPECT_EQ(Utf8SequenceAt(text, 1), c.bytes.size())
        << "U+" << std::hex << static_cast<unsigned>(c.code);
  }
}

}  // namespace
}  // namespace pbx::testing
