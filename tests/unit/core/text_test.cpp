#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace pbx::testing {
namespace {

TEST(TrimAsciiWhiteSpace, TakesEveryAsciiBlankAtTheEndsAndNothingElse) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {" \t\r\n\v\fkey = value\f\v\n\r\t ", "key = value"},
      {"inner \t blanks stay", "inner \t blanks stay"},
      {" \t\r\n", ""},
      {"", ""},
      // Not ASCII white space: NUL, a no-break space in UTF-8 and in Latin-1.
      {std::string_view("\0x\0", 3), std::string_view("\0x\0", 3)},
      {"\xC2\xA0x\xA0", "\xC2\xA0x\xA0"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TrimAsciiWhiteSpace(c.text), c.trimmed) << "text [" << c.text << "]";
}

}  // namespace
}  // namespace pbx::testing
