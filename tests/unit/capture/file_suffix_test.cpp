// The suffix of a file name: five upper-case hexadecimal digits that rise with
// each file a site opens within one second.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "capture/capture_name.hpp"
#include "capture/name_sequence.hpp"

namespace pbx {
namespace {

// Checks the text form of a suffix and the choice of the next one. The first test turns numbers
// into text and back and refuses malformed text. The second plays lists of steps on a sequence,
// which is told of names seen and suffixes taken and is asked for the suffix to use next. What it
// answers depends on what it was told before, so the order of the steps in a case matters.
TEST(SuffixText, WritesFiveUpperCaseHexadecimalDigitsAndReadsThemBack) {
  struct Case {
    std::uint32_t value;
    const char* text;
  };
  const Case cases[] = {
      {0, "00000"}, {10, "0000A"}, {255, "000FF"}, {999999, "F423F"}, {kLastSuffix, "FFFFF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SuffixText(c.value), c.text) << c.value;
    EXPECT_EQ(SuffixValue(c.text), c.value) << c.text;
  }
  // Text of the wrong length, in lower case, or with a blank or a sign gives no value at all; a
  // lenient reader such as strtoul would take the blank and the sign.
  for (const char* text : {"", "0000", "000000", "000ff", "0000G", " 0000", "-0001"})
    EXPECT_EQ(SuffixValue(text), std::nullopt) << "'" << text << "'";
}

// One step on a sequence: a name seen in the folder, a suffix taken, or the
// suffix it gives next.
struct Step {
  enum Kind { kSeen, kTaken, kNext } kind;
  std::int32_t site;
  const char* stamp;
  std::uint32_t value;                  // the suffix seen or taken, the microsecond asked with
  std::optional<std::uint32_t> next{};  // for kNext
};

TEST(CaptureNameSequence, GivesEachSiteRisingSuffixesWithinASecondAndStopsAtTheLast) {
  constexpr const char* kA = "20270101120000";
  constexpr const char* kB = "20270101120001";
  struct Case {
    const char* why;
    std::vector<Step> steps;
  };
  // Asking reserves nothing: after 500 is taken, asking at microsecond 800 gives 800, yet asking
  // at 0 still gives 501, because 800 was never reported as taken. Taking 300 afterwards does not
  // lower the mark either.
  const Case cases[] = {
      {"nothing known: the microsecond",
       {{Step::kNext, 1, kA, 0, 0}, {Step::kNext, 1, kA, 999999, 999999}}},
      {"past the last taken in the second, however early the microsecond",
       {{Step::kTaken, 1, kA, 500},
        {Step::kNext, 1, kA, 10, 501},
        {Step::kNext, 1, kA, 800, 800},
        {Step::kTaken, 1, kA, 300},
        {Step::kNext, 1, kA, 0, 501}}},
      {"each site and each second on its own",
       {{Step::kTaken, 1, kA, 500},
        {Step::kNext, 2, kA, 0, 0},
        {Step::kNext, 1, kB, 7, 7},
        {Step::kTaken, 1, kB, 7},
        {Step::kNext, 1, kA, 0, 0}}},
      {"the last suffix of a second leaves none",
       {{Step::kTaken, 1, kA, kLastSuffix - 1},
        {Step::kNext, 1, kA, 0, kLastSuffix},
        {Step::kTaken, 1, kA, kLastSuffix},
        {Step::kNext, 1, kA, 0, std::nullopt},
        {Step::kNext, 1, kB, 0, 0}}},
      {"names seen: the latest second's largest counts",
       {{Step::kSeen, 1, kA, 0xF0000},
        {Step::kSeen, 1, kA, 0x00010},
        {Step::kNext, 1, kA, 0, 0xF0001},
        {Step::kSeen, 1, kB, 0x00020},
        {Step::kSeen, 1, kA, 0xFFFFF},
        {Step::kNext, 1, kB, 0, 0x21},
        {Step::kNext, 1, kA, 0, 0}}},
      {"sites outside the table get nothing",
       {{Step::kNext, -1, kA, 0, std::nullopt},
        {Step::kNext, CaptureNameSequence::kLastIndex + 1, kA, 0, std::nullopt},
        {Step::kNext, CaptureNameSequence::kLastIndex, kA, 3, 3}}},
  };
  for (const Case& c : cases) {
    // Each case starts with a sequence that knows nothing, so a suffix taken in one case cannot
    // raise the answers of the next.
    CaptureNameSequence sequence;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      switch (step.kind) {
        case Step::kSeen: {
          // The step goes through the name parser as a file found in the folder would: site 1 with
          // 0xF0000 becomes 1_20270101120000F0000.dat.
          const std::string name =
              std::to_string(step.site) + "_" + step.stamp + SuffixText(step.value) + ".dat";
          const auto parts = ParseCaptureName(name);
          ASSERT_TRUE(parts) << name;
          sequence.Seen(*parts);
          break;
        }
        case Step::kTaken:
          sequence.Taken(step.site, step.stamp, step.value);
          break;
        case Step::kNext:
          EXPECT_EQ(sequence.Next(step.site, step.stamp, step.value), step.next)
              << c.why << ", step " << i;
          break;
      }
    }
  }
}

}  // namespace
}  // namespace pbx
