// The gatherer's bookkeeping on a clock the tests step: which bytes of which
// message go to disk, which are acknowledged at once, held, or handed back,
// when a file is finished and when a gap is told. No server, no file.
#include "gather/gather_ledger.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "core/reporting.hpp"
#include "gather/gather_state.hpp"
#include "health/gather_status.hpp"
#include "health/status_report.hpp"
#include "support/temp_folder.hpp"

namespace pbx::gather {
namespace {

using namespace std::chrono_literals;

class TestClock final : public platform::Clock {
 public:
  platform::LocalDateTime Now() const override { return {2026, 12, 22, 7, 12, 0}; }
  float SecondsSinceMidnight() const override { return 0.0f; }
  double UnixSeconds() const override { return 0; }
  platform::SteadyTime SteadyNow() const override { return steady; }
  platform::SteadyTime steady = platform::SteadyTime(1000h);
};

const std::string kKey = "a/1_20261222071200ABCDE";

// Each message's stream sequence is its token: the stream's order.
GatheredMessage Data(std::uint64_t offset, std::string data, std::uint64_t token) {
  return {"a",         "1_20261222071200ABCDE", offset, std::move(data), std::nullopt, token, token,
          std::nullopt};
}
GatheredMessage End(std::uint64_t size, std::uint64_t token) {
  return {"a", "1_20261222071200ABCDE", 0, "", size, token, token, std::nullopt};
}

// The file as the appends of every plan make it, starting from `disk`.
struct Disk {
  std::string bytes;
  bool finished = false;
  void Apply(const GatherPlan& plan) {
    for (const Append& append : plan.appends) {
      ASSERT_EQ(append.offset, bytes.size()) << "an append lands at the file's end only";
      bytes += append.data;
    }
    finished = finished || !plan.finish.empty();
  }
};

class GatherLedgerTest : public ::testing::Test {
 protected:
  GatherLedger Make(GatherState state = {}) {
    GatherLedger::Options options;
    options.gapTimeout = 60s;
    options.maxHeld = 3;
    options.maxHeldBytes = 100;
    return GatherLedger(options, std::move(state), clock);
  }
  // Takes the messages one by one, applying each plan as the worker does.
  GatherPlan Feed(GatherLedger& ledger, std::vector<GatheredMessage> messages) {
    GatherPlan all;
    for (auto& message : messages) {
      ledger.Take(std::move(message), {disk.finished, disk.bytes.size()});
      GatherPlan plan = ledger.TakePlan();
      disk.Apply(plan);
      ledger.Written(plan, std::chrono::system_clock::time_point(1s));
      all.appends.insert(all.appends.end(), plan.appends.begin(), plan.appends.end());
      all.ack.insert(all.ack.end(), plan.ack.begin(), plan.ack.end());
      all.nak.insert(all.nak.end(), plan.nak.begin(), plan.nak.end());
      all.finish.insert(all.finish.end(), plan.finish.begin(), plan.finish.end());
      all.saveState = all.saveState || plan.saveState;
    }
    return all;
  }

  TestClock clock;
  Disk disk;
};

// Whatever order and repetition the stream delivers a file's messages in,
// the file gets each byte once, in order, and is finished once at its end.
TEST_F(GatherLedgerTest, EachByteLandsOnceInOrderWhateverTheDeliveryOrder) {
  const struct {
    const char* name;
    std::vector<GatheredMessage> messages;
    std::vector<std::uint64_t> acked;  // in the order the plans acknowledge them
  } cases[] = {
      {"in order", {Data(0, "abc", 1), Data(3, "def", 2), End(6, 3)}, {1, 2, 3}},
      {"the end first", {End(6, 1), Data(0, "abc", 2), Data(3, "def", 3)}, {1, 2, 3}},
      {"a later message first: held until the gap before it fills",
       {Data(3, "def", 1), Data(0, "abc", 2), End(6, 3)},
       {2, 1, 3}},
      {"redelivered after it was written",
       {Data(0, "abc", 1), Data(0, "abc", 2), Data(3, "def", 3), End(6, 4)},
       {1, 2, 3, 4}},
      {"a message that overlaps what is there: only its new bytes",
       {Data(0, "abc", 1), Data(2, "cdef", 2), End(6, 3)},
       {1, 2, 3}},
      {"a held message delivered again: the newer delivery stands",
       {Data(3, "def", 1), Data(3, "def", 2), Data(0, "abc", 3), End(6, 4)},
       {1, 3, 2, 4}},
      {"a duplicate after the file was finished",
       {Data(0, "abcdef", 1), End(6, 2), Data(3, "def", 3), End(6, 4)},
       {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    disk = {};
    auto ledger = Make();
    const GatherPlan all = Feed(ledger, c.messages);
    EXPECT_EQ(disk.bytes, "abcdef");
    EXPECT_TRUE(disk.finished);
    EXPECT_EQ(all.finish, std::vector<std::string>{kKey}) << "finished once";
    EXPECT_EQ(all.ack, c.acked);
    EXPECT_TRUE(all.nak.empty());
    EXPECT_EQ(ledger.Totals().bytesWritten, 6u);
    EXPECT_EQ(ledger.Totals().filesFinished, 1u);
    EXPECT_EQ(ledger.Totals().filesOpen, 0u);
    EXPECT_EQ(ledger.Totals().held, 0u);
  }
}

// After a crash the disk says which bytes are there: a restarted ledger
// writes none of them again, and the state file gives it the end it learnt.
TEST_F(GatherLedgerTest, ARestartTakesTheBytesFromTheDiskAndTheEndFromTheState) {
  auto first = Make();
  Feed(first, {Data(0, "abc", 1), End(9, 2)});
  const GatherState state = first.StateToSave();
  EXPECT_EQ(state, (GatherState{{kKey, {9, false}}}));
  // The process was killed after writing "def" but before acknowledging it.
  disk.bytes += "def";
  auto second = Make(state);
  const GatherPlan plan = Feed(second, {Data(3, "def", 7), Data(6, "ghi", 8)});
  EXPECT_EQ(disk.bytes, "abcdefghi");
  EXPECT_EQ(second.Totals().bytesWritten, 3u) << "not the bytes already on disk";
  EXPECT_EQ(second.Totals().bytesPresent, 3u);
  EXPECT_EQ(plan.finish, std::vector<std::string>{kKey});
  EXPECT_TRUE(second.StateToSave().empty()) << "a finished file leaves the state";
}

// Held messages are bounded in count and bytes; beyond, they go back to the
// stream. A gap open past gap_timeout is told once, also after a restart.
TEST_F(GatherLedgerTest, HeldMessagesAreBoundedAndAGapIsToldOnce) {
  auto ledger = Make();
  const GatherPlan plan =
      Feed(ledger, {Data(10, std::string(40, 'x'), 1), Data(50, std::string(40, 'y'), 2),
                    Data(90, std::string(40, 'z'), 3)});
  EXPECT_EQ(plan.nak, std::vector<std::uint64_t>{3}) << "over the held bytes";
  EXPECT_TRUE(plan.ack.empty());
  EXPECT_EQ(ledger.Totals().held, 2u);
  EXPECT_EQ(ledger.HeldTokens(), (std::vector<std::uint64_t>{1, 2}));
  clock.steady += 59s;
  ledger.CheckGaps();
  EXPECT_TRUE(ledger.TakeEntries().empty());
  clock.steady += 1s;
  ledger.CheckGaps();
  ledger.CheckGaps();
  const auto entries = ledger.TakeEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].type, kTypeWarning);
  EXPECT_EQ(entries[0].text,
            "Gathering: the file " + kKey +
                " has had no bytes 0 to 9 for 60 s; the stream may no longer hold them (its "
                "limits dropped them before they were gathered).");
  EXPECT_TRUE(ledger.TakePlan().saveState);
  auto restarted = Make(ledger.StateToSave());
  Feed(restarted, {Data(10, "x", 4)});
  clock.steady += 120s;
  restarted.CheckGaps();
  EXPECT_TRUE(restarted.TakeEntries().empty()) << "told before the restart";
}

GatheredMessage AfterDrop(GatheredMessage message, std::uint64_t first, std::uint64_t last) {
  message.droppedBefore = StreamDrop{first, last};
  return message;
}

// Messages the stream dropped before they were delivered are told at once;
// a file's gap is told as their loss, within the grace, only where it
// opened right past them, and not at all if it closes meanwhile.
TEST_F(GatherLedgerTest, AGapRightPastMessagesTheStreamDroppedIsToldAsTheirLoss) {
  const std::string dropped =
      "Gathering: the stream no longer holds its messages 1 to 4: its "
      "limits dropped them before they were gathered. A file they "
      "belonged to is told when its gap shows.";
  const struct {
    const char* name;
    std::vector<GatheredMessage> messages;
    std::vector<GatheredMessage> later;  // 10 s on
    std::vector<std::string> after30s;
    std::vector<std::string> after60s;
  } cases[] = {
      {"the file's head dropped",
       {AfterDrop(Data(10, "k", 5), 1, 4)},
       {},
       {"Gathering: the stream no longer holds bytes 0 to 9 of the file " + kKey +
        ": its limits dropped its messages 1 to 4 before they were gathered. The file stays as " +
        kKey + ".ip."},
       {}},
      {"a drop before the file's last message: the gap is the usual one",
       {AfterDrop(Data(0, "abc", 5), 1, 4), Data(6, "ghi", 7)},
       {},
       {},
       {"Gathering: the file " + kKey +
        " has had no bytes 3 to 5 for 60 s; the stream may no longer hold them (its limits "
        "dropped them before they were gathered)."}},
      {"the missing bytes come after all, out of order",
       {AfterDrop(Data(10, "k", 5), 1, 4)},
       {Data(0, "0123456789", 6)},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    disk = {};
    auto ledger = Make();
    Feed(ledger, c.messages);
    std::vector<std::string> told;
    for (const auto& entry : ledger.TakeEntries())
      told.push_back(entry.text);
    EXPECT_EQ(told, std::vector<std::string>{dropped});
    clock.steady += 10s;
    Feed(ledger, c.later);
    const auto texts = [&] {
      ledger.CheckGaps();
      std::vector<std::string> entries;
      for (const auto& entry : ledger.TakeEntries())
        entries.push_back(entry.text);
      return entries;
    };
    clock.steady += 20s;
    EXPECT_EQ(texts(), c.after30s);
    clock.steady += 30s;
    EXPECT_EQ(texts(), c.after60s);
  }
}

TEST_F(GatherLedgerTest, TheStateFileReadsBackWhatWasSavedAndRefusesAnyOtherLine) {
  testing::TempFolder folder;
  const std::string path = (folder.Path() / "gather.state").string();
  const GatherState state{{"a/1_x", {120, false}}, {"b/2_y", {std::nullopt, true}}};
  SaveGatherState(path, state);
  std::string problem;
  EXPECT_EQ(ReadGatherState(path, problem), state);
  EXPECT_EQ(problem, "");
  std::ofstream(path, std::ios::app) << "c/3_z 12x 0\n";
  EXPECT_TRUE(ReadGatherState(path, problem).empty());
  EXPECT_EQ(problem,
            "Gathering state file " + path + " line 4 is not '<instance>/<file> <end> <0|1>'");
}

// --status: the gathering table, and exit status 1 once gathering has
// failed for longer than two minutes, a stale or stopped status left alone.
TEST(GatherVerdict, FailingLongerThanTwoMinutesTurnsAFreshVerdictToOne) {
  const struct {
    double failingFor;  // 0: not failing
    int before;
    int after;
  } cases[] = {{0, 0, 0}, {119, 0, 0}, {121, 0, 1}, {121, 1, 1}, {121, 3, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failingFor);
    GatherStatus gather;
    gather.messages = 7;
    gather.failingSince = c.failingFor > 0 ? 1000.0 - c.failingFor : 0;
    std::string text;
    AppendGatherFamilies(text, gather);
    const auto parsed = ParseGatherStatus(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->messages, 7u);
    EXPECT_EQ(parsed->failingSince, gather.failingSince);
    StatusVerdict verdict;
    verdict.exitStatus = c.before;
    AddGatherVerdict(*parsed, 1000.0, verdict);
    EXPECT_EQ(verdict.exitStatus, c.after) << verdict.text;
    EXPECT_NE(verdict.text.find("GATHERING"), std::string::npos);
  }
  EXPECT_FALSE(ParseGatherStatus("pbxcollector_forward_connected 1\n")) << "no gathering";
}

}  // namespace
}  // namespace pbx::gather
