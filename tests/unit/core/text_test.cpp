#include "core/text.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace pbx::testing
