// A wall clock set forward or back while the service runs: silence keeps to
// the time that really passed, and the step itself gets one warning.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "health/clock_step_watch.hpp"
#include "health/health_watch.hpp"
#include "health_test_support.hpp"

namespace pbx {
namespace {

constexpr double kStart = 1797921600;  // 2026-12-22 06:40:00 UTC
constexpr double kDay = 86400;
constexpr double kHour = 3600;
constexpr int kRunSeconds = 240;

// How site 14 (silence interval 60 s) sends in a case.
enum class Sending {
  kNever,
  kOnceAt10,  // one chunk 10 s after the start
  kEvery10s,  // a chunk every 10 s, all the run long
};

// A run of kRunSeconds one-second ticks in which the wall clock is set by
// `step` seconds just before the tick at `stepAt`.
struct SilenceCase {
  const char* name;
  Sending sending;
  int stepAt;
  double step;
  // One more chunk, at this second; 0 for none.
  int chunkAt = 0;
  // The tick of the silence warning, and its text; 0 and empty for none.
  int warnedAt = 0;
  std::string warning{};
  // The entry of the site's return; empty for none.
  std::string resumed{};
};

std::ostream& operator<<(std::ostream& out, const SilenceCase& c) {
  return out << c.name;
}

const std::string kSite = "Site 14 (10.1.2.5)";

const SilenceCase kSilenceCases[] = {
    // A streaming site is never silent, however far the clock jumps.
    {"StreamingSiteAndADayForward", Sending::kEvery10s, 95, kDay},
    {"StreamingSiteAndAnHourBack", Sending::kEvery10s, 95, -kHour},
    // A silent site is warned once its interval has passed, not sooner and
    // not an hour later.
    {"NeverSentAndADayForward", Sending::kNever, 30, kDay, 0, 60,
     kSite + " is silent: it has sent nothing since the service started at 2026-12-22 06:40:00 "
             "UTC (1 min; its silence interval is 60 s)."},
    {"NeverSentAndAnHourBack", Sending::kNever, 30, -kHour, 0, 60,
     kSite + " is silent: it has sent nothing since the service started at 2026-12-22 06:40:00 "
             "UTC (1 min; its silence interval is 60 s)."},
    {"SentOnceAndADayForward", Sending::kOnceAt10, 30, kDay, 0, 70,
     kSite + " is silent: it has sent nothing since 2026-12-22 06:40:10 UTC (1 min; its silence "
             "interval is 60 s)."},
    {"SentOnceAndAnHourBack", Sending::kOnceAt10, 30, -kHour, 0, 70,
     kSite + " is silent: it has sent nothing since 2026-12-22 06:40:10 UTC (1 min; its silence "
             "interval is 60 s)."},
    // A step while the site is silent: its return tells the silence it had.
    {"SilentWhenADayForwardThenSends", Sending::kOnceAt10, 100, kDay, 190, 70,
     kSite + " is silent: it has sent nothing since 2026-12-22 06:40:10 UTC (1 min; its silence "
             "interval is 60 s).",
     kSite + " sends again after 3 min of silence (last data 2026-12-22 06:40:10 UTC)."},
    {"SilentWhenAnHourBackThenSends", Sending::kOnceAt10, 100, -kHour, 190, 70,
     kSite + " is silent: it has sent nothing since 2026-12-22 06:40:10 UTC (1 min; its silence "
             "interval is 60 s).",
     kSite + " sends again after 3 min of silence (last data 2026-12-22 06:40:10 UTC)."},
};

using ClockStepTest = testing::WatchFixture;

class SilenceAcrossClockSteps : public testing::WatchFixture,
                                public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(SilenceAcrossClockSteps, KeepsToTheTimeThatPassed) {
  const SilenceCase& c = GetParam();
  testing::AddSite(table, 14, "10.1.2.5", false, SiteOptions{60});
  clock.unix = kStart;
  watch.Start();
  std::optional<int> warnedAt;
  for (int second = 1; second <= kRunSeconds; ++second) {
    clock.unix = kStart + second;
    if (second == c.stepAt)
      clock.wallStep += c.step;
    const bool sends = (c.sending == Sending::kEvery10s && second % 10 == 0) ||
                       (c.sending == Sending::kOnceAt10 && second == 10) || second == c.chunkAt;
    if (sends)
      watch.ChunkReceived(14, 10);
    watch.Tick();
    if (!warnedAt && !log.StartingWith(kSite + " is silent").empty())
      warnedAt = second;
  }
  const auto warnings = log.StartingWith(kSite + " is silent");
  const auto returns = log.StartingWith(kSite + " sends again");
  if (c.warning.empty()) {
    EXPECT_TRUE(warnings.empty()) << warnings.front().message;
  } else {
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnedAt, c.warnedAt);
    EXPECT_EQ(warnings[0].message, c.warning);
  }
  if (c.resumed.empty()) {
    EXPECT_TRUE(returns.empty()) << returns.front().message;
  } else {
    ASSERT_EQ(returns.size(), 1u);
    EXPECT_EQ(returns[0].message, c.resumed);
  }
  EXPECT_EQ(log.entries.size(), warnings.size() + returns.size());
}

INSTANTIATE_TEST_SUITE_P(HealthWatch, SilenceAcrossClockSteps, ::testing::ValuesIn(kSilenceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The intervals of the other warnings keep to the steady clock too.
TEST_F(ClockStepTest, DroppedDatagramsAndPilingFilesKeepTheirPeriodsAcrossAStepBack) {
  settings.finishedFilesWarning = 10;
  clock.unix = kStart;
  watch.Start();
  watch.UdpSystemDrops(5);
  clock.unix = kStart + 1;
  watch.Tick();
  watch.FinishedFilesWaiting(11);
  ASSERT_EQ(log.entries.size(), 2u);
  // An hour back, then a minute and a day on: the next report of each is due
  // then, not an hour later.
  clock.wallStep = -kHour;
  watch.UdpSystemDrops(8);
  clock.unix = kStart + 61;
  watch.Tick();
  ASSERT_EQ(log.entries.size(), 3u);
  EXPECT_EQ(log.entries[2].message.substr(0, 81),
            "The system dropped 3 UDP datagrams since 2026-12-22 06:40:01 UTC (8 in all): the ");
  clock.unix = kStart + 1 + kDay;
  watch.FinishedFilesWaiting(12);
  EXPECT_EQ(log.entries.size(), 4u);
}

// The clocks as the ticks see them: one tick a second, and what happens to
// the wall clock before each.
struct StepCase {
  const char* name;
  // Added to the wall clock before tick 5; `slew` before every tick.
  double step = 0;
  double slew = 0;
  // Seconds the loop lost before tick 5: both clocks ran on.
  double stall = 0;
  // The one entry expected; empty for none.
  std::string entry{};
};

std::ostream& operator<<(std::ostream& out, const StepCase& c) {
  return out << c.name;
}

const std::string kAfterStep =
    " was due. Silence, dial-out back-offs and forwarding lag keep to the time that really "
    "passed; file names and the times in entries and in the status file follow the clock.";

const StepCase kStepCases[] = {
    {"ADayForward", kDay, 0, 0,
     "The system clock jumped forward by 1 d: it reads 2026-12-23 06:40:05 UTC where "
     "2026-12-22 06:40:05 UTC" +
         kAfterStep},
    {"AnHourBack", -kHour, 0, 0,
     "The system clock jumped back by 1 h: it reads 2026-12-22 05:40:05 UTC where "
     "2026-12-22 06:40:05 UTC" +
         kAfterStep},
    {"JustOverAMinuteForward", 61, 0, 0,
     "The system clock jumped forward by 1 min: it reads 2026-12-22 06:41:06 UTC where "
     "2026-12-22 06:40:05 UTC" +
         kAfterStep},
    {"AMinuteBackIsNoStep", -60},
    // A time service that slews the clock half a second a tick moves it by
    // minutes over the run, but never by a minute at once.
    {"SlewingIsNoStep", 0, 0.5},
    // A loop that could not tick for a while saw both clocks run on alike.
    {"AStalledLoopIsNoStep", 0, 0, 600},
};

class ClockSteps : public testing::WatchFixture, public ::testing::WithParamInterface<StepCase> {
 protected:
  ClockStepWatch steps{reporting, clock};
};

TEST_P(ClockSteps, GetOneWarningEachWhenTheyExceedAMinute) {
  const StepCase& c = GetParam();
  clock.unix = kStart;
  for (int tick = 1; tick <= 1000; ++tick) {
    clock.unix += 1;
    clock.wallStep += c.slew;
    if (tick == 5) {
      clock.wallStep += c.step;
      clock.unix += c.stall;
    }
    steps.Tick();
  }
  if (c.entry.empty()) {
    EXPECT_TRUE(log.entries.empty()) << log.entries.front().message;
  } else {
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0], (testing::LoggedEntry{2, 112, c.entry}));
  }
}

INSTANTIATE_TEST_SUITE_P(HealthWatch, ClockSteps, ::testing::ValuesIn(kStepCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClockStepTest, TwoStepsGetAnEntryEachAndTheFirstTickOnlyTakesTheClocks) {
  ClockStepWatch steps{reporting, clock};
  clock.unix = kStart;
  clock.wallStep = kDay;  // set before the service started: nothing to say
  steps.Tick();
  clock.unix += 1;
  steps.Tick();
  EXPECT_TRUE(log.entries.empty());
  clock.unix += 1;
  clock.wallStep -= kHour;
  steps.Tick();
  clock.unix += 1;
  clock.wallStep += 2 * kHour;
  steps.Tick();
  clock.unix += 1;
  steps.Tick();
  ASSERT_EQ(log.entries.size(), 2u);
  EXPECT_EQ(log.entries[0].message.substr(0, 37), "The system clock jumped back by 1 h: ");
  EXPECT_EQ(log.entries[1].message.substr(0, 40), "The system clock jumped forward by 2 h: ");
}

}  // namespace
}  // namespace pbx
