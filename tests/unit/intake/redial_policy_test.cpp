/*
 * Feeds the redial policy attempts, failures, losses, connections and closings by the service,
 * with invented times in place of a real clock or link. A table of short event sequences pins the
 * exact delay, warning and outage after each event, and two ten-hour simulations let the policy's
 * own delays set the pace. The policy keeps state from call to call, so each test starts with a
 * new one and its events must come in order of time.
 */
#include "intake/redial_policy.hpp"

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pbx {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using Time = RedialPolicy::Time;

// One event on a dial-out link, at a time in seconds of the test's own clock,
// and what the policy must answer.
struct Event {
  enum Kind { kAttempt, kFailed, kLost, kUp, kClosed };
  Kind kind;
  int at = 0;
  // kFailed, kLost: whether it gets a warning, and the delay before the next
  // attempt in seconds (also kClosed).
  bool warn = false;
  int delay = 0;
  // kUp: the outage it ends, as seconds down and attempts.
  std::optional<std::pair<int, int>> outage{};
};

Event Attempt(int at) {
  return {.kind = Event::kAttempt, .at = at};
}
Event Failed(int at, bool warn, int delay) {
  return {.kind = Event::kFailed, .at = at, .warn = warn, .delay = delay};
}
Event Lost(int at, bool warn, int delay) {
  return {.kind = Event::kLost, .at = at, .warn = warn, .delay = delay};
}
Event Up(int at) {
  return {.kind = Event::kUp, .at = at};
}
// Down time runs from the first failure or loss of the outage, not from the latest one, and the
// attempt that connects is counted: failures at 0 and 1 s, then a link at 3 s, give 3 seconds and
// 3 attempts.
Event UpAfter(int at, int down, int attempts) {
  return {.kind = Event::kUp, .at = at, .outage = std::pair(down, attempts)};
}
// ClosedByService takes no time, so the length of the closed link can show only at the next timed
// call: up at 3 s and attempted again at 8 s is a short link, at 600 s a steady one.
Event Closed() {
  return {.kind = Event::kClosed, .delay = 0};
}
// An attempt at `at` that connects.
std::vector<Event> Connects(int at) {
  return {Attempt(at), Up(at)};
}

constexpr bool kWarn = true;
constexpr bool kQuiet = false;
constexpr int kHour = 3600;

struct Case {
  const char* name;
  std::vector<Event> events;
};

std::vector<Event> Join(std::vector<std::vector<Event>> parts) {
  std::vector<Event> all;
  for (auto& part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Delays double from 1 s and stop at 60 s, where 64 would come next. A link of 60 s or more resets
// them: up at 7 s and lost at 67 s gives 1 s again, but up at 36 s and lost at 95 s, 59 s later,
// goes on from 16 to 32. A quiet outage is warned of once an hour has passed since the last
// warning: warned at 100 s, lost again at 106 s, it gets its warning at 3700 s, and its down time
// still counts from 106 s.
const Case kCases[] = {
    {"FirstLinkIsNoOutage", Connects(0)},
    {"BackOffDoublesToTheLongest",
     {Attempt(0), Failed(0, kWarn, 1), Attempt(1), Failed(1, kQuiet, 2), Attempt(3),
      Failed(3, kQuiet, 4), Attempt(7), Failed(7, kQuiet, 8), Attempt(15), Failed(15, kQuiet, 16),
      Attempt(31), Failed(31, kQuiet, 32), Attempt(63), Failed(63, kQuiet, 60), Attempt(123),
      Failed(123, kQuiet, 60), Attempt(183), UpAfter(183, 183, 9)}},
    {"ALossIsWarnedAndRedialledAfterTheFirstDelay",
     Join({Connects(0),
           {Lost(100, kWarn, 1), Attempt(101), Failed(102, kQuiet, 2), Attempt(104),
            UpAfter(105, 5, 2)}})},

    // When the back-off starts anew.
    {"ASteadyLinkStartsTheBackOffAnew",
     {Attempt(0), Failed(0, kWarn, 1), Attempt(1), Failed(1, kQuiet, 2), Attempt(3),
      Failed(3, kQuiet, 4), Attempt(7), UpAfter(7, 7, 4), Lost(67, kWarn, 1), Attempt(68),
      Failed(68, kQuiet, 2)}},
    {"AShortLinkKeepsTheBackOff",
     {Attempt(0), Failed(0, kWarn, 1), Attempt(1), Failed(1, kQuiet, 2), Attempt(3),
      Failed(3, kQuiet, 4), Attempt(7), UpAfter(7, 7, 4), Lost(12, kQuiet, 8), Attempt(20),
      Failed(20, kQuiet, 16), Attempt(36), Up(36), Lost(95, kQuiet, 32)}},
    {"ALinkOfAMinuteIsSteady", Join({Connects(0),
                                     {Lost(100, kWarn, 1), Attempt(101), UpAfter(101, 1, 1),
                                      Lost(161, kWarn, 1), Attempt(162), Failed(162, kQuiet, 2)}})},

    // The periodic disconnect.
    {"PeriodicDisconnectRedialsAtOnceWithNoOutage",
     Join({Connects(0), {Closed(), Attempt(600), Up(600), Closed(), Attempt(1200), Up(1200)}})},
    {"AFailureAfterTheDisconnectOfASteadyLinkStartsAnew",
     {Attempt(0), Failed(0, kWarn, 1), Attempt(1), Failed(1, kQuiet, 2), Attempt(3),
      UpAfter(3, 3, 3), Closed(), Attempt(600), Failed(600, kWarn, 1), Attempt(601),
      UpAfter(601, 1, 2)}},
    {"AFailureAfterTheDisconnectOfAShortLinkKeepsTheBackOff",
     {Attempt(0), Failed(0, kWarn, 1), Attempt(1), Failed(1, kQuiet, 2), Attempt(3),
      UpAfter(3, 3, 3), Closed(), Attempt(8), Failed(8, kQuiet, 4)}},
    {"ADisconnectInTheMiddleOfAnOutageKeepsIt",
     {Attempt(0), Failed(0, kWarn, 1), Attempt(1), Closed(), Attempt(1), Failed(2, kQuiet, 2),
      Attempt(4), UpAfter(4, 4, 4)}},

    // Warnings over a long outage.
    {"AWarningAnHourWhileItKeepsFailing",
     {Attempt(0), Failed(0, kWarn, 1), Attempt(kHour - 1), Failed(kHour - 1, kQuiet, 2),
      Attempt(kHour), Failed(kHour, kWarn, 4), Attempt(kHour + 60), Failed(kHour + 60, kQuiet, 8),
      Attempt(2 * kHour), Failed(2 * kHour, kWarn, 16), Attempt(2 * kHour + 16),
      UpAfter(2 * kHour + 16, 2 * kHour + 16, 6)}},
    {"ALossAfterASteadyLinkIsWarnedEvenWithinTheHour",
     {Attempt(0), Failed(0, kWarn, 1), Attempt(1), UpAfter(1, 1, 2), Lost(600, kWarn, 1),
      Attempt(601), UpAfter(601, 1, 1)}},
    {"AFlappingLinkIsWarnedOnceAnHour",
     Join({Connects(0),
           {Lost(100, kWarn, 1), Attempt(101), UpAfter(101, 1, 1), Lost(106, kQuiet, 2),
            Attempt(108), Up(108), Lost(113, kQuiet, 4), Attempt(117), Up(117),
            Lost(122, kQuiet, 8), Attempt(130), Up(130)}})},
    {"AQuietOutageThatLastsGetsItsWarningAndItsReturn",
     Join({Connects(0),
           {Lost(100, kWarn, 1), Attempt(101), UpAfter(101, 1, 1), Lost(106, kQuiet, 2),
            Attempt(108), Failed(108, kQuiet, 4), Attempt(100 + kHour),
            Failed(100 + kHour, kWarn, 8), Attempt(108 + kHour),
            UpAfter(108 + kHour, 2 + kHour, 3)}})},
};

// A failing case shows its name, not its bytes.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

class RedialCases : public ::testing::TestWithParam<Case> {};

TEST_P(RedialCases, DelaysWarningsAndOutagesFollowTheLink) {
  const Time start{hours(1000)};
  RedialPolicy policy;
  EXPECT_EQ(policy.NextDelay(), RedialPolicy::Duration::zero());
  // Attempts() is a total over the policy's whole life; unlike an outage's own count, it does not
  // start again when a link comes up.
  std::uint64_t attempts = 0;
  const auto& events = GetParam().events;
  for (std::size_t n = 0; n < events.size(); ++n) {
    const Event& event = events[n];
    SCOPED_TRACE("event " + std::to_string(n + 1) + " at " + std::to_string(event.at) + " s");
    const Time now = start + seconds(event.at);
    switch (event.kind) {
      case Event::kAttempt:
        policy.Attempting(now);
        EXPECT_EQ(policy.Attempts(), ++attempts);
        continue;
      case Event::kFailed:
        EXPECT_EQ(policy.AttemptFailed(now), event.warn);
        break;
      case Event::kLost:
        EXPECT_EQ(policy.Lost(now), event.warn);
        break;
      case Event::kClosed:
        policy.ClosedByService();
        break;
      case Event::kUp: {
        const std::optional<RedialPolicy::Outage> outage = policy.Up(now);
        // Must stop the test on a mismatch: past it, one check of the policy's outage covers
        // reading the expected one as well.
        ASSERT_EQ(outage.has_value(), event.outage.has_value());
        if (outage) {
          EXPECT_EQ(outage->down, seconds(event.outage->first));
          EXPECT_EQ(outage->attempts, std::uint32_t(event.outage->second));
        }
        continue;
      }
    }
    // Reached after a failure, a loss or a closing; the attempt and up cases skip it with
    // continue, as their events carry no expected delay.
    EXPECT_EQ(policy.NextDelay(), seconds(event.delay));
  }
}

INSTANTIATE_TEST_SUITE_P(Links, RedialCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An exchange that stays down ten hours, tried whenever the policy says.
TEST(RedialPolicy, ALongOutageGetsAWarningAnHourNotOneAnAttempt) {
  const Time start{hours(1000)};
  const Time end = start + hours(10);
  RedialPolicy policy;
  Time now = start;
  std::vector<Time> warnings;
  std::uint32_t attempts = 0;
  // The cap on attempts ends the loop even if a delay of zero kept the time from moving.
  while (now < end && attempts < 100000) {
    policy.Attempting(now);
    ++attempts;
    if (policy.AttemptFailed(now))
      warnings.push_back(now);
    EXPECT_LE(policy.NextDelay(), RedialPolicy::kLongestDelay);
    now += policy.NextDelay();
  }
  // Attempts 60 s apart once the back-off is at its longest.
  EXPECT_GT(attempts, 590u);
  // The delays give 605: attempts at 0, 1, 3, 7, 15, 31 and 63 s, then one every 60 s up to 35943
  // s.
  EXPECT_LT(attempts, 610u);
  // The first failure, then the first of each hour after the last warning.
  ASSERT_EQ(warnings.size(), 10u);
  EXPECT_EQ(warnings.front(), start);
  for (std::size_t n = 1; n < warnings.size(); ++n) {
    // A warning can come only with an attempt, so it may be late by up to one delay: the second
    // falls at 3603 s, the first attempt past the hour, and the rest follow 3600 s apart.
    EXPECT_GE(warnings[n] - warnings[n - 1], RedialPolicy::kReportPeriod);
    EXPECT_LE(warnings[n] - warnings[n - 1],
              RedialPolicy::kReportPeriod + RedialPolicy::kLongestDelay);
  }
  policy.Attempting(now);
  const std::optional<RedialPolicy::Outage> outage = policy.Up(now);
  ASSERT_TRUE(outage.has_value());
  EXPECT_EQ(outage->down, now - start);
  EXPECT_EQ(outage->attempts, attempts + 1);
  EXPECT_EQ(policy.Attempts(), attempts + 1);
}

// An exchange that drops each link five seconds after it is made, for ten hours.
TEST(RedialPolicy, AFlappingLinkSlowsDownAndStaysQuiet) {
  const Time start{hours(1000)};
  const Time end = start + hours(10);
  RedialPolicy policy;
  policy.Attempting(start);
  ASSERT_FALSE(policy.Up(start).has_value());
  // The first link has lasted an hour, so its loss counts as that of a steady link and is warned
  // of at once.
  Time now = start + hours(1);
  int warnings = 0;
  int returns = 0;
  int links = 0;
  while (now < end && links < 100000) {
    warnings += policy.Lost(now) ? 1 : 0;
    now += policy.NextDelay();
    policy.Attempting(now);
    returns += policy.Up(now).has_value() ? 1 : 0;
    ++links;
    now += seconds(5);
  }
  EXPECT_EQ(policy.NextDelay(), RedialPolicy::kLongestDelay);
  // Once the delay has reached 60 s, a round takes 65 s with the 5 s link, so the nine hours left
  // hold a little under 500 links.
  EXPECT_GT(links, 450);
  EXPECT_GE(warnings, 9);
  EXPECT_LE(warnings, 10);
  // A return is reported only for an outage that was warned of, so the two stay in pairs.
  EXPECT_EQ(returns, warnings);
}

}  // namespace
}  // namespace pbx
