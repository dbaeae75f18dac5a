// The health watch's figures of a dial-out site's link, driven through the
// health hooks the dialler calls.
#include "health/health_watch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "health/status_file.hpp"
#include "health_test_support.hpp"

namespace pbx {
namespace {

// Replays short sequences of dialler events against a health watch with a settable clock and
// compares the counters it ends up with. The first half is table driven: a row lists timed steps
// and the expected figures, the fixture moves the clock and calls one hook per step, and a single
// test body checks the result. Times in the table are offsets from this start, turned into
// absolute seconds when they are applied or compared. The second half uses plain tests for which
// sites get dial figures, hooks on sites without them, and the length limit on failure reasons.
// Throughout, the sites are added before the watch starts.
constexpr double kStart = 1797921600;  // 2026-12-22 06:40:00 UTC

// One hook call on site 21, at `at` seconds after the start.
struct Step {
  enum Kind { kAttempt, kFailed, kUp, kLost, kAllDisconnected };
  Kind kind;
  double at;
  std::string reason{};     // kFailed
  double retrySeconds = 0;  // kFailed
  ConnectionEnd how{};      // kLost
};

// The fields left out take the defaults declared in Step, so an attempt carries no reason, delay
// or end.
Step Attempt(double at) {
  return {Step::kAttempt, at};
}
Step Failed(double at, std::string reason, double retrySeconds) {
  return {Step::kFailed, at, std::move(reason), retrySeconds};
}
Step Up(double at) {
  return {Step::kUp, at};
}
// Initialisation goes by position, so the empty reason and zero delay are there to reach the last
// field.
Step Lost(double at, ConnectionEnd how = ConnectionEnd::kReset) {
  return {Step::kLost, at, {}, 0, how};
}
Step AllDisconnected(double at) {
  return {Step::kAllDisconnected, at};
}

// What the watch holds of site 21 after the steps. Times are seconds after
// the start; nothing stands for 0 (never, none, up).
struct DialExpected {
  DialState state;
  std::uint64_t attempts;
  std::uint64_t failures;
  // An offset of 0 and no value differ: 0 means down since kStart, while no value means the link
  // is up and the watch must hold a plain 0.
  std::optional<double> downSince;
  std::optional<double> retryAt = std::nullopt;
  std::string lastFailure = "";
  std::optional<double> lastFailureTime = std::nullopt;
  bool connected = false;
  // Compared with the site's count of accepted connections, which a lost link does not lower: up,
  // lost and up again gives 2.
  std::uint64_t linksUp = 0;
};

struct DialCase {
  // Becomes the end of the test's name, so it must be unique in the table and made of letters,
  // digits or underscores.
  const char* name;
  std::vector<Step> steps;
  DialExpected expected;
};

// GoogleTest finds this overload through the argument's namespace and prints the name instead of
// the raw bytes of the row.
void PrintTo(const DialCase& c, std::ostream* out) {
  *out << c.name;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInfinity = std::numeric_limits<double>::infinity();

// The retry time is the time of the failure plus its delay: failing at 55 with a delay of 4 gives
// 59. A delay of -5 at 2 counts as none, giving 2 and not -3. The down time stays at the first
// loss through later failures, so failures at 52 and 55 still leave it at 50.
const DialCase kDialCases[] = {
    // Before and during the first attempt: down since the start.
    {"NeverDialled", {}, {DialState::kIdle, 0, 0, 0}},
    {"AnAttemptRuns", {Attempt(1)}, {DialState::kConnecting, 1, 0, 0}},
    {"UpAtTheFirstAttempt",
     {Attempt(1), Up(2)},
     {DialState::kConnected, 1, 0, std::nullopt, std::nullopt, "", std::nullopt, true, 1}},

    // Failed attempts: counted, with their reason, time and the next one's time.
    {"AFailedConnectWaitsItsDelay",
     {Attempt(1), Failed(2, "connect: Connection refused", 4)},
     {DialState::kWaiting, 1, 1, 0, 6, "connect: Connection refused", 2}},
    {"TheNextAttemptForgetsTheRetryTime",
     {Attempt(1), Failed(2, "connect: Connection refused", 4), Attempt(6)},
     {DialState::kConnecting, 2, 1, 0, std::nullopt, "connect: Connection refused", 2}},
    {"UpAfterFailuresKeepsTheLastFailure",
     {Attempt(1), Failed(2, "connect: Connection refused", 1), Attempt(3),
      Failed(4, "login: no \"Password:\" within 10 s", 2), Attempt(6), Up(7)},
     {DialState::kConnected, 3, 2, std::nullopt, std::nullopt,
      "login: no \"Password:\" within 10 s", 4, true, 1}},

    // A link that was up and went down: down from the loss, the next
    // attempt's time unknown until it fails.
    {"ALostLinkIsDownFromTheLoss",
     {Attempt(1), Up(2), Lost(50)},
     {DialState::kWaiting, 1, 0, 50, std::nullopt, "", std::nullopt, false, 1}},
    {"FailuresAfterALossKeepTheLossAsTheDownTime",
     {Attempt(1), Up(2), Lost(50, ConnectionEnd::kClosed), Attempt(51),
      Failed(52, "connect: Connection refused", 2), Attempt(54),
      Failed(55, "connect: Connection timed out", 4)},
     {DialState::kWaiting, 3, 2, 50, 59, "connect: Connection timed out", 55, false, 1}},
    {"BackAfterALossIsUpAgain",
     {Attempt(1), Up(2), Lost(50), Attempt(51), Failed(52, "connect: Connection refused", 1),
      Attempt(53), Up(54)},
     {DialState::kConnected, 3, 1, std::nullopt, std::nullopt, "connect: Connection refused", 52,
      true, 2}},
    {"ALossWithoutALinkChangesNothing", {Attempt(1), Lost(2)}, {DialState::kConnecting, 1, 0, 0}},

    // The periodic disconnect: down until the attempt after it succeeds.
    {"ThePeriodicDisconnectTakesTheLinkDown",
     {Attempt(1), Up(2), AllDisconnected(100)},
     {DialState::kWaiting, 1, 0, 100, std::nullopt, "", std::nullopt, false, 1}},
    {"BackAtOnceAfterThePeriodicDisconnect",
     {Attempt(1), Up(2), AllDisconnected(100), Attempt(100), Up(101)},
     {DialState::kConnected, 2, 0, std::nullopt, std::nullopt, "", std::nullopt, true, 2}},

    // Delays that are no time to wait for.
    {"ANegativeDelayIsAnAttemptAtOnce",
     {Attempt(1), Failed(2, "x", -5)},
     {DialState::kWaiting, 1, 1, 0, 2, "x", 2}},
    {"ADelayThatIsNotANumberLeavesTheTimeUnknown",
     {Attempt(1), Failed(2, "x", kNaN)},
     {DialState::kWaiting, 1, 1, 0, std::nullopt, "x", 2}},
    {"AnEndlessDelayLeavesTheTimeUnknown",
     {Attempt(1), Failed(2, "x", kInfinity)},
     {DialState::kWaiting, 1, 1, 0, std::nullopt, "x", 2}},
};

// The leading colons matter: inside pbx, plain testing means pbx::testing, where WatchFixture
// lives, and ::testing is GoogleTest.
class DialWatchTest : public testing::WatchFixture, public ::testing::WithParamInterface<DialCase> {
 protected:
  void SetUp() override {
    SiteOptions dial;
    dial.dial = 1752;
    dial.login = "panasonic";
    testing::AddSite(table, 21, "10.1.2.6", false, dial);
    // Set before Start, since a site that has not been up yet counts as down from the time the
    // watch started.
    clock.unix = kStart;
    watch.Start();
  }
  void Run(const Step& step) {
    // The hooks take no time argument, so the clock has to move first. Each offset counts from
    // kStart, not from the step before.
    clock.unix = kStart + step.at;
    switch (step.kind) {
      case Step::kAttempt:
        return watch.DialAttempt(21);
      case Step::kFailed:
        return watch.DialFailed(21, step.reason, step.retrySeconds);
      case Step::kUp:
        return watch.Connected(21, "10.1.2.6:1752");
      case Step::kLost:
        return watch.ConnectionLost(21, step.how);
      case Step::kAllDisconnected:
        return watch.AllDisconnected();
    }
  }
  static double Time(const std::optional<double>& seconds) {
    // Tests for presence, not for zero: an offset of 0 gives kStart, and no value gives 0.
    return seconds ? kStart + *seconds : 0;
  }
};

TEST_P(DialWatchTest, FollowsTheLink) {
  for (const Step& step : GetParam().steps)
    Run(step);
  const DialExpected& expected = GetParam().expected;
  // Stops the test here on a mismatch, because the lines below index the first site and then
  // dereference its dial figures.
  ASSERT_EQ(watch.Sites().size(), 1u);
  const SiteCounters& site = watch.Sites()[0];
  ASSERT_TRUE(site.dial);
  const DialCounters& dial = *site.dial;
  EXPECT_EQ(DialStateName(dial.state), DialStateName(expected.state));
  EXPECT_EQ(dial.attempts, expected.attempts);
  EXPECT_EQ(dial.failures, expected.failures);
  // Exact comparison of doubles holds because the offsets are whole seconds, which a double
  // represents exactly at this size.
  EXPECT_EQ(dial.downSince, Time(expected.downSince));
  EXPECT_EQ(dial.retryAt, Time(expected.retryAt));
  EXPECT_EQ(dial.lastFailure, expected.lastFailure);
  EXPECT_EQ(dial.lastFailureTime, Time(expected.lastFailureTime));
  EXPECT_EQ(site.connected, expected.connected);
  EXPECT_EQ(site.accepted, expected.linksUp);
  // What the dialler does not change.
  EXPECT_EQ(dial.port, 1752);
  EXPECT_EQ(dial.login, "panasonic");
}

// The names come out as Sequences/DialWatchTest.FollowsTheLink/NeverDialled, so one row can be
// picked with a filter.
INSTANTIATE_TEST_SUITE_P(Sequences, DialWatchTest, ::testing::ValuesIn(kDialCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Does not start the watch itself: each test fills the table first, then calls Start.
class DialSitesTest : public testing::WatchFixture {
 protected:
  static SiteOptions Dial(std::uint16_t port, std::optional<std::string> login = std::nullopt) {
    SiteOptions options;
    options.dial = port;
    options.login = std::move(login);
    return options;
  }
  // Searches by site number, as positions depend on the table. The first match wins, and a missing
  // number throws, which fails the test instead of reading a wrong site.
  const SiteCounters& Site(std::int16_t number) const {
    for (const auto& site : watch.Sites()) {
      if (site.number == number)
        return site;
    }
    throw std::logic_error("no such site");
  }
};

TEST_F(DialSitesTest, OnlyTcpSitesWithADialPortAreDialled) {
  testing::AddSite(table, 12, "10.1.2.3", false);
  testing::AddSite(table, 13, "10.1.2.4", true, Dial(2300));  // refused by the table, if ever
  testing::AddSite(table, 21, "10.1.2.6", false, Dial(1752, "panasonic"));
  // The highest value a 16-bit port can hold, and no login, which is expected back as an empty
  // string.
  testing::AddSite(table, 22, "10.1.2.7", false, Dial(65535));
  // Sharing a number: the first entry's options hold.
  testing::AddSite(table, 23, "10.1.2.8", false);
  testing::AddSite(table, 23, "10.1.2.9", false, Dial(4000));
  testing::AddSite(table, 24, "10.1.2.10", false, Dial(5100, "first"));
  testing::AddSite(table, 24, "10.1.2.11", false, Dial(5101, "second"));
  // Half a second is exact in a double, so the equality check below also shows that the fraction
  // is kept.
  clock.unix = kStart + 0.5;
  watch.Start();

  EXPECT_FALSE(Site(12).dial);
  EXPECT_FALSE(Site(13).dial);
  EXPECT_FALSE(Site(23).dial);
  ASSERT_TRUE(Site(21).dial);
  EXPECT_EQ(Site(21).dial->port, 1752);
  EXPECT_EQ(Site(21).dial->login, "panasonic");
  EXPECT_EQ(Site(21).dial->downSince, kStart + 0.5) << "down since the start";
  ASSERT_TRUE(Site(22).dial);
  EXPECT_EQ(Site(22).dial->port, 65535);
  EXPECT_EQ(Site(22).dial->login, "");
  ASSERT_TRUE(Site(24).dial);
  EXPECT_EQ(Site(24).dial->port, 5100);
  EXPECT_EQ(Site(24).dial->login, "first");
}

TEST_F(DialSitesTest, TheDialHooksLeaveSitesThatAreNotDialledAsTheyWere) {
  testing::AddSite(table, 12, "10.1.2.3", false);
  testing::AddSite(table, 13, "10.1.2.4", true, Dial(2300));
  testing::AddSite(table, 21, "10.1.2.6", false, Dial(1752));
  clock.unix = kStart;
  watch.Start();
  clock.unix = kStart + 5;
  // Gives both sites some activity first, so the comparison would also notice a hook that cleared
  // existing figures.
  watch.Connected(12, "10.1.2.3:4001");
  watch.ChunkReceived(13, 10);
  // Both status texts are made with the same arguments, including the time, so a difference can
  // come only from the hook calls between them.
  const std::string before = StatusText(watch, kStart + 10, 15, true, "1.2.1");

  // Moved on from the earlier 5 seconds, so a hook that wrongly stamped a time would leave a
  // different value.
  clock.unix = kStart + 7;
  // 12 has no dial port, 13 is a UDP site despite its port, and 99 is not in the table.
  for (const std::int32_t number : {12, 13, 99}) {
    watch.DialAttempt(number);
    watch.DialFailed(number, "connect: Connection refused", 1);
  }
  EXPECT_EQ(StatusText(watch, kStart + 10, 15, true, "1.2.1"), before);
  EXPECT_EQ(Site(21).dial->attempts, 0u);
  EXPECT_TRUE(Site(12).connected);
  // Even the unknown number 99 must pass without a log entry.
  EXPECT_TRUE(log.entries.empty());
}

TEST_F(DialSitesTest, KeepsAtMostTheReasonsBoundCutBeforeACharacter) {
  testing::AddSite(table, 21, "10.1.2.6", false, Dial(1752));
  watch.Start();
  constexpr std::size_t kMax = DialCounters::kMaxReason;
  const std::string full(kMax, 'r');
  // The two-byte UTF-8 character starts at the last allowed byte, so a cut at kMax would split it;
  // kMax - 1 bytes remain.
  const std::string twoByteAcross = std::string(kMax - 1, 'a') + "\xC3\xA9" + "tail";
  // Two of the character's three bytes would fit, so the cut has to step back over both, to kMax -
  // 2.
  const std::string threeByteAcross = std::string(kMax - 2, 'b') + "\xE2\x82\xAC" + "tail";
  // Here the character's second byte is the last one allowed, so it is kept whole and the result
  // is exactly kMax bytes long.
  const std::string endsOnACharacter = std::string(kMax - 2, 'c') + "\xC3\xA9" + "tail";
  const struct {
    std::string reason;
    std::string kept;
  } cases[] = {
      {"", ""},
      {full, full},
      {full + "more", full},
      {twoByteAcross, std::string(kMax - 1, 'a')},
      {threeByteAcross, std::string(kMax - 2, 'b')},
      {endsOnACharacter, std::string(kMax - 2, 'c') + "\xC3\xA9"},
  };
  // The cases share one site, so each failure must replace the reason before it, whether longer or
  // shorter.
  for (const auto& c : cases) {
    watch.DialAttempt(21);
    watch.DialFailed(21, c.reason, 1);
    EXPECT_EQ(Site(21).dial->lastFailure, c.kept) << "reason of " << c.reason.size() << " bytes";
  }
  // Cutting or emptying a reason does not affect the count: six failures without a link between
  // them give 6.
  EXPECT_EQ(Site(21).dial->failures, std::size(cases));
}

}  // namespace
}  // namespace pbx
