// The name of a capture file, built by the output files, read back strictly by
// the tests and the benchmarks, loosely by the forwarder, and put in order.
#include "capture/capture_name.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/clock.hpp"

namespace pbx::testing {
namespace {

TEST(CaptureFileName, JoinsSiteStampSuffixAndExtension) {
  struct Case {
    std::int32_t site;
    platform::LocalDateTime opened;
    const char* suffix;
    std::string_view extension;
    const char* name;
  };
  const Case cases[] = {
      {12, {2014, 1, 16, 9, 30, 15}, "000FF", kOpenExtension, "12_20140116093015000FF.ip"},
      {999, {2026, 12, 31, 23, 59, 59}, "F4240", kFinishedExtension, "999_20261231235959F4240.dat"},
      // Every field of the stamp is padded: one-digit months, days, hours...
      {1, {2026, 2, 3, 4, 5, 6}, "00000", kOpenExtension, "1_2026020304050600000.ip"},
      // Site 0 is a site like any other.
      {0, {2026, 12, 22, 0, 0, 0}, "0000A", kOpenExtension, "0_202612220000000000A.ip"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CaptureFileName(c.site, c.opened, c.suffix, c.extension), c.name);
    const std::string_view name = c.name;
    EXPECT_EQ(CaptureStamp(c.opened), name.substr(name.find('_') + 1, 14)) << c.name;
  }
}

TEST(ParseCaptureName, ReadsWhatTheOutputFilesBuild) {
  const platform::LocalDateTime opened{2014, 1, 16, 9, 30, 15};
  for (const std::string_view extension : {kOpenExtension, kFinishedExtension}) {
    const std::string name = CaptureFileName(123, opened, "0A1B2", extension);
    const auto parts = ParseCaptureName(name);
    ASSERT_TRUE(parts) << name;
    EXPECT_EQ(parts->site, "123");
    EXPECT_EQ(parts->stamp, "20140116093015");
    EXPECT_EQ(parts->suffix, "0A1B2");
    EXPECT_EQ(parts->extension, extension);
    EXPECT_TRUE(IsCaptureExtension(parts->extension));
  }
}

TEST(ParseCaptureName, TakesOnlyTheShapeOfACaptureName) {
  struct Case {
    const char* name;
    bool parsed;
  };
  const Case cases[] = {
      // The shape, with other extensions than the collector's own.
      {"12_20140116093015000FF.ip", true},
      {"12_20140116093015000FF.dat", true},
      {"12_20140116093015000FF.DAT", true},
      {"12_20140116093015000FF.tmp_1", true},
      {"1234_20140116093015000FF.ip", true},
      // The site: digits, at least one.
      {"_20140116093015000FF.ip", false},
      {"1a_20140116093015000FF.ip", false},
      {"-1_20140116093015000FF.ip", false},
      {"20140116093015000FF.ip", false},
      // The stamp: 14 digits.
      {"12_2014011609301X000FF.ip", false},
      {"12_2014011609301000FF.ip", false},
      // The suffix: 5 upper-case hexadecimal digits.
      {"12_20140116093015000ff.ip", false},
      {"12_20140116093015000FG.ip", false},
      {"12_20140116093015000F.ip", false},
      {"12_20140116093015000FFF.ip", false},
      // The extension: a dot and one or more letters, digits or underscores.
      {"12_20140116093015000FF", false},
      {"12_20140116093015000FF.", false},
      {"12_20140116093015000FF.i p", false},
      {"12_20140116093015000FF.ip.gz", false},
      {"12_20140116093015000FF.\xC3\xA9", false},
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ParseCaptureName(c.name).has_value(), c.parsed) << "name " << c.name;
}

TEST(IsCaptureExtension, IsExactlyOpenOrFinished) {
  EXPECT_TRUE(IsCaptureExtension(".ip"));
  EXPECT_TRUE(IsCaptureExtension(".dat"));
  for (const char* other : {".IP", ".Dat", "ip", ".tmp", ".ip ", ""})
    EXPECT_FALSE(IsCaptureExtension(other)) << "extension " << other;
}

TEST(SiteOfName, ReadsOneToThreeCharactersBeforeTheFirstUnderscore) {
  struct Case {
    const char* base;
    std::optional<std::int32_t> site;
  };
  const Case cases[] = {
      {"12_20140116093015000FF", 12},
      {"0_x", 0},
      {"999_", 999},
      // Only the number is read: what follows is not looked at.
      {"7_report_2", 7},
      {"_x", std::nullopt},
      {"1234_x", std::nullopt},
      {"1a_x", std::nullopt},
      {"report", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SiteOfName(c.base), c.site) << "base " << c.base;
}

TEST(OpeningOrder, BySiteNumberThenByTheSecondTheFileWasOpenedThenBySuffix) {
  struct Case {
    const char* a;
    const char* b;
    std::weak_ordering order;
  };
  const Case cases[] = {
      // The site as a number, not as text.
      {"2_20260101000000FFFFF.dat", "12_2020010100000000000.dat", std::weak_ordering::less},
      {"12_2020010100000000000.ip", "2_20260101000000FFFFF.ip", std::weak_ordering::greater},
      {"012_20260101000000AAAAA.ip", "12_20260101000000AAAAA.ip", std::weak_ordering::equivalent},
      // Then the stamp, whatever the suffix and the extension.
      {"5_20261222101500FFFFF.ip", "5_2026122210150100000.dat", std::weak_ordering::less},
      {"5_2026122300000000000.dat", "5_20261222235959FFFFF.ip", std::weak_ordering::greater},
      // One second, one site: the suffix, which rises with each file made.
      {"5_2026122210150000001.ip", "5_20261222101500FFFFF.dat", std::weak_ordering::less},
      {"5_202612221015000000A.dat", "5_2026122210150000009.ip", std::weak_ordering::greater},
      {"5_20261222101500000A0.ip", "5_2026122210150000100.ip", std::weak_ordering::less},
      // The extension does not count: the same file, open and finished.
      {"5_202612221015000000A.ip", "5_202612221015000000A.dat", std::weak_ordering::equivalent},
  };
  for (const Case& c : cases) {
    const auto a = ParseCaptureName(c.a);
    const auto b = ParseCaptureName(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_TRUE(OpeningOrder(*a, *b) == c.order) << c.a << " against " << c.b;
  }
}

}  // namespace
}  // namespace pbx::testing
