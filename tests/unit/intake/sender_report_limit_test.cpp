#include "intake/sender_report_limit.hpp"

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stepped_clock.hpp"

namespace pbx {

// Shown by a failing comparison of summaries.
void PrintTo(const HeldReports& held, std::ostream* out) {
  *out << "{\"" << held.address << "\", " << held.count << ", " << held.seconds << "s}";
}
bool operator==(const HeldReports& a, const HeldReports& b) {
  return a.address == b.address && a.count == b.count && a.seconds == b.seconds;
}

namespace testing {
namespace {

using std::chrono::seconds;

// One step of a scenario, against one limit and one clock.
struct Step {
  enum Kind { kReport, kWait, kDue, kAll };
  Kind kind;
  // kReport: `times` reports from `address`, or from each of `addresses`
  // addresses `address` + 1, 2, ...; the count of those to be written.
  std::string address{};
  int times = 0;
  int addresses = 1;
  int written = 0;
  // kWait: how far the clock moves.
  seconds by{0};
  // kDue, kAll: the summaries, and whether the limit still holds any minute.
  std::vector<HeldReports> summaries{};
  bool holding = false;
};

Step Report(std::string address, int times, int written) {
  return {.kind = Step::kReport, .address = std::move(address), .times = times, .written = written};
}
Step ReportFromMany(std::string prefix, int addresses, int times, int written) {
  return {.kind = Step::kReport,
          .address = std::move(prefix),
          .times = times,
          .addresses = addresses,
          .written = written};
}
Step Wait(int by) {
  return {.kind = Step::kWait, .by = seconds(by)};
}
Step Due(std::vector<HeldReports> summaries, bool holding) {
  return {.kind = Step::kDue, .summaries = std::move(summaries), .holding = holding};
}
Step All(std::vector<HeldReports> summaries) {
  return {.kind = Step::kAll, .summaries = std::move(summaries), .holding = false};
}

std::string Address(const Step& step, int n) {
  return step.addresses == 1 ? step.address : step.address + std::to_string(n + 1);
}

// Minutes that began in the same second come in the order of their addresses' text.
std::vector<HeldReports> OnePerAddress(const std::string& prefix, int addresses, int count) {
  std::vector<HeldReports> summaries;
  for (int n = 0; n < addresses; ++n)
    summaries.push_back({prefix + std::to_string(n + 1), std::uint64_t(count), 60});
  std::sort(summaries.begin(), summaries.end(),
            [](const auto& a, const auto& b) { return a.address < b.address; });
  return summaries;
}

std::vector<HeldReports> Then(std::vector<HeldReports> first, const HeldReports& last) {
  first.push_back(last);
  return first;
}

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

void PrintTo(const Scenario& scenario, std::ostream* out) {
  *out << scenario.name;
}

constexpr int kCap = int(SenderReportLimit::kTrackedAddresses);

const Scenario kScenarios[] = {
    // The first ten of a minute pass, the rest wait for the minute's end.
    {"TenPassTheEleventhIsCounted",
     {Report("10.0.0.1", 11, 10), Due({}, true), Wait(59), Due({}, true), Wait(1),
      Due({{"10.0.0.1", 1, 60}}, false)}},
    {"TheSummaryCountsTheWholeMinute",
     {Report("10.0.0.1", 500, 10), Wait(30), Report("10.0.0.1", 100, 0), Wait(30),
      Due({{"10.0.0.1", 590, 60}}, false)}},
    {"ASummaryIsDueLateToo",
     {Report("10.0.0.1", 12, 10), Wait(3600), Due({{"10.0.0.1", 2, 60}}, false)}},
    // No more than ten, or none at all after them: nothing to summarise.
    {"AQuietAddressSendsNoSummary", {Report("10.0.0.1", 10, 10), Wait(60), Due({}, false)}},
    {"NothingReportedNothingHeld", {Due({}, false), All({})}},
    // A sender that goes on gets ten again each minute and a summary for each.
    {"ANewMinuteStartsFresh",
     {Report("10.0.0.1", 15, 10), Wait(60), Report("10.0.0.1", 12, 10),
      Due({{"10.0.0.1", 5, 60}}, true), Wait(60), Due({{"10.0.0.1", 2, 60}}, false)}},
    // Each address has a minute of its own; the older minute is reported first.
    {"AddressesAreCountedApart",
     {Report("10.0.0.2", 12, 10), Wait(10), Report("10.0.0.1", 13, 10), Report("10.0.0.3", 3, 3),
      Wait(50), Due({{"10.0.0.2", 2, 60}}, true), Wait(10), Due({{"10.0.0.1", 3, 60}}, false)}},
    // Past the tracked addresses, the others share one minute and one summary;
    // a freed place takes a new address again.
    {"ManyAddressesPastTheCap",
     {ReportFromMany("10.1.0.", kCap, 11, kCap * 10), ReportFromMany("10.2.0.", 1000, 1, 10),
      ReportFromMany("10.3.0.", 5, 3, 0), Wait(60),
      Due(Then(OnePerAddress("10.1.0.", kCap, 1), {"", 1000 - 10 + 15, 60}), false),
      Report("10.4.0.1", 12, 10), Wait(60), Due({{"10.4.0.1", 2, 60}}, false)}},
    // A clock put back ends the running minute at once.
    {"TheClockGoingBackEndsTheMinute",
     {Report("10.0.0.1", 12, 10), Wait(-3600), Report("10.0.0.1", 1, 1),
      Due({{"10.0.0.1", 2, 60}}, true)}},
    // At the end every count goes out, a running minute with its seconds so far.
    {"TheEndTakesEveryCount",
     {Report("10.0.0.1", 15, 10), Wait(60), Report("10.0.0.1", 11, 10), Wait(20),
      Report("10.0.0.2", 13, 10),
      All({{"10.0.0.1", 5, 60}, {"10.0.0.1", 1, 20}, {"10.0.0.2", 3, 1}}), Due({}, false)}},
};

class SenderReportLimitTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(SenderReportLimitTest, WritesTheFirstOfEachMinuteAndSummarisesTheRest) {
  SteppedClock clock;
  SenderReportLimit limit(clock);
  int index = 0;
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    switch (step.kind) {
      case Step::kReport: {
        int written = 0;
        for (int time = 0; time < step.times; ++time) {
          for (int n = 0; n < step.addresses; ++n)
            written += limit.Admit(Address(step, n));
        }
        EXPECT_EQ(written, step.written) << step.address;
        EXPECT_TRUE(limit.Holding());
        break;
      }
      case Step::kWait:
        clock.Step(step.by);
        break;
      case Step::kDue:
        EXPECT_EQ(limit.TakeDue(), step.summaries);
        EXPECT_EQ(limit.Holding(), step.holding);
        break;
      case Step::kAll:
        EXPECT_EQ(limit.TakeAll(), step.summaries);
        EXPECT_EQ(limit.Holding(), step.holding);
        break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, SenderReportLimitTest, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace testing
}  // namespace pbx
