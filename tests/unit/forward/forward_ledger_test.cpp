// The forwarder's bookkeeping on a clock the tests step: no thread, no
// server and no wait. What a real stream and the worker's thread add is
// tested in forwarder_test.cpp and tests/forward/.
#include "forward/forward_ledger.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/reporting.hpp"
#include "platform/file_system.hpp"
#include "support/temp_folder.hpp"

namespace pbx::forward {
namespace {

using namespace std::chrono_literals;
using testing::TempFolder;

/// Both clocks stand still until the test moves them.
class TestClock final : public platform::Clock {
 public:
  platform::LocalDateTime Now() const override { return {2026, 12, 22, 7, 12, 0}; }
  float SecondsSinceMidnight() const override { return 0.0f; }
  double UnixSeconds() const override {
    return std::chrono::duration<double>(wall.time_since_epoch()).count();
  }
  platform::SteadyTime SteadyNow() const override { return steady; }

  /// Time passes: both clocks move on by `by`.
  void Advance(std::chrono::milliseconds by) {
    steady += by;
    wall += by;
  }
  std::chrono::system_clock::time_point Wall() const { return wall; }

  // The steady clock far from its epoch, as a machine's is some time after
  // its start; the wall clock at 2026-12-22T07:12:00Z.
  platform::SteadyTime steady = platform::SteadyTime(1000h);
  std::chrono::system_clock::time_point wall{
      std::chrono::sys_days{std::chrono::year{2026} / 12 / 22} + 7h + 12min};
};

// A message as it went: its bytes, or, with `end`, a file's end message at
// the file's size.
struct Sent {
  std::string base;
  std::uint64_t offset = 0;
  std::string data;
  bool end = false;
  bool operator==(const Sent&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Sent& sent) {
  if (sent.end)
    return out << "{" << sent.base << " end @" << sent.offset << "}";
  return out << "{" << sent.base << " @" << sent.offset << " \"" << sent.data << "\"}";
}

Sent End(const std::string& base, std::uint64_t size) {
  return {base, size, "", true};
}

const std::string kBase = "1_20261222071200ABCDE";
const std::string kOlder = "1_20261222071100AAAAA";
const std::string kNewer = "1_20261222071200BBBBB";

class ForwardLedgerTest : public ::testing::Test {
 public:  // the tables' set-ups take the fixture
  ForwardLedger::Options Options() const {
    ForwardLedger::Options options;
    options.dataFolder = folder->WithSeparator();
    options.instance = "inst";
    options.pieceBytes = 64;
    return options;  // the listing, the grace and the back-off as in service
  }

  std::unique_ptr<ForwardLedger> Make(const Cursors& cursors = {}) {
    return std::make_unique<ForwardLedger>(Options(), cursors, *files, clock);
  }

  void Append(const std::string& name, const std::string& bytes) {
    std::ofstream(folder->Path() / name, std::ios::binary | std::ios::app) << bytes;
  }

  // Appends `bytes` to `name` and reports the chunk, as the record writer
  // and the worker's queue do.
  void Write(ForwardLedger& ledger, std::int32_t site, const std::string& name,
             const std::string& bytes) {
    const auto path = folder->Path() / name;
    const std::uint64_t offset =
        std::filesystem::exists(path) ? std::filesystem::file_size(path) : 0;
    Append(name, bytes);
    ledger.ChunkReported(site, BaseName(name), {offset, bytes.size(), clock.Wall(), clock.steady});
  }

  // One round as the worker makes it: the ledger's batch, answered as `ack`
  // says for every message in it.
  std::vector<Sent> Round(ForwardLedger& ledger, bool ack = true) {
    ForwardBatch batch;
    ledger.NextBatch(maxData, batch);
    std::vector<Sent> sent;
    for (const auto& message : batch.messages) {
      sent.push_back(
          {message.file, message.offset, std::string(message.data), message.end.has_value()});
      last.push_back(message);
      lastData.emplace_back(message.data);
    }
    saveFirst = batch.saveFirst;
    ledger.Answered(batch, std::vector<bool>(batch.messages.size(), ack));
    return sent;
  }

  // Rounds, each acknowledged, until one has nothing to send (at most 100).
  std::vector<Sent> Drain(ForwardLedger& ledger) {
    std::vector<Sent> all;
    for (int round = 0; round < 100; ++round) {
      const auto sent = Round(ledger);
      if (sent.empty())
        break;
      all.insert(all.end(), sent.begin(), sent.end());
    }
    return all;
  }

  // The data folder; a table's case makes one of its own.
  std::unique_ptr<TempFolder> folder = std::make_unique<TempFolder>();
  TestClock clock;
  std::unique_ptr<platform::FileSystem> files = platform::MakeFileSystem();
  std::uint64_t maxData = UINT64_MAX;
  // Every message the rounds made, with copies of their data.
  std::vector<OutgoingMessage> last;
  std::vector<std::string> lastData;
  bool saveFirst = false;
};

TEST_F(ForwardLedgerTest, AReportedChunkIsOneMessageWithItsSubjectIdAndTime) {
  auto ledger = Make();
  Write(*ledger, 1, kBase + ".ip", "abc\r\n");
  ASSERT_EQ(Round(*ledger), (std::vector<Sent>{{kBase, 0, "abc\r\n"}}));
  clock.Advance(1500ms);
  Write(*ledger, 1, kBase + ".ip", "de");
  ASSERT_EQ(Round(*ledger), (std::vector<Sent>{{kBase, 5, "de"}}));
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0].subject, "pbx.inst.1");
  EXPECT_EQ(last[0].site, 1);
  EXPECT_EQ(last[0].msgId, "inst/" + kBase + "/0");
  EXPECT_EQ(last[1].msgId, "inst/" + kBase + "/5");
  EXPECT_EQ(last[0].received, "2026-12-22T07:12:00.000Z");
  EXPECT_EQ(last[1].received, "2026-12-22T07:12:01.500Z");
  EXPECT_EQ(ledger->CursorsToSave(), (Cursors{{kBase, 7}}));
  EXPECT_EQ(ledger->Totals().messages, 2u);
  EXPECT_EQ(ledger->Totals().bytes, 7u);
  EXPECT_EQ(ledger->Totals().pieces, 0u);
}

// What goes out, in order, for files and reports set up alike; the clock
// is stepped between two series of rounds.
TEST_F(ForwardLedgerTest, WhatGoesOutForReportedAndUnreportedBytes) {
  std::string lines;
  for (int i = 0; i < 10; ++i)
    lines += "record " + std::to_string(1000 + i) + " xxxxxxx\r\n";  // 21 bytes each
  const struct {
    const char* name;
    std::function<void(ForwardLedgerTest&, ForwardLedger&)> setUp;
    std::uint64_t maxData;
    std::vector<Sent> before;  // before the clock is stepped
    std::chrono::milliseconds step;
    std::vector<Sent> after;
  } cases[] = {
      {"reported chunks that wait together go as one message",
       [](auto& t, auto& l) {
         t.Write(l, 1, kBase + ".ip", "abc\r\n");
         t.Write(l, 1, kBase + ".ip", "de");
         t.Write(l, 1, kBase + ".ip", "fg\r\n");
       },
       UINT64_MAX,
       {{kBase, 0, "abc\r\ndefg\r\n"}},
       0ms,
       {}},
      {"joined chunks are cut at the servers' limit, inside a chunk",
       [](auto& t, auto& l) {
         t.Write(l, 1, kBase + ".ip", "abcde");
         t.Write(l, 1, kBase + ".ip", "fghij");
         t.Write(l, 1, kBase + ".ip", "klmno");
       },
       8,
       {{kBase, 0, "abcdefgh"}, {kBase, 8, "ijklmno"}},
       0ms,
       {}},
      {"a chunk above the servers' limit goes in parts that follow each other",
       [](auto& t, auto& l) { t.Write(l, 1, kBase + ".ip", "0123456789abcdefghij"); },
       8,
       {{kBase, 0, "01234567"}, {kBase, 8, "89abcdef"}, {kBase, 16, "ghij"}},
       0ms,
       {}},
      {"a finished file without reports goes in pieces cut after a line end",
       [&](auto& t, auto& l) {
         t.Append(kBase + ".dat", lines);
         l.Scan();
       },
       UINT64_MAX,
       {{kBase, 0, lines.substr(0, 63)},
        {kBase, 63, lines.substr(63, 63)},
        {kBase, 126, lines.substr(126, 63)},
        {kBase, 189, lines.substr(189)},
        End(kBase, 210)},
       0ms,
       {}},
      {"a piece without a line end is cut at the piece size",
       [](auto& t, auto& l) {
         t.Append(kBase + ".dat", std::string(100, 'x'));
         l.Scan();
       },
       UINT64_MAX,
       {{kBase, 0, std::string(64, 'x')}, {kBase, 64, std::string(36, 'x')}, End(kBase, 100)},
       0ms,
       {}},
      {"the bytes a file ends with go whole, line end or not",
       [](auto& t, auto& l) {
         t.Append(kBase + ".dat", "one\ntwo");
         l.Scan();
       },
       UINT64_MAX,
       {{kBase, 0, "one\ntwo"}, End(kBase, 7)},
       0ms,
       {}},
      {"bytes before the first reported chunk will never be reported and go at once",
       [](auto& t, auto& l) {
         t.Append(kBase + ".ip", "lost\n");
         t.Write(l, 1, kBase + ".ip", "abc\n");
       },
       UINT64_MAX,
       {{kBase, 0, "lost\n"}, {kBase, 5, "abc\n"}},
       0ms,
       {}},
      {"an open file's unreported bytes wait a second for their report, then go as a piece",
       [](auto& t, auto& l) {
         t.Append(kBase + ".ip", "one\ntwo\n");
         l.Scan();
       },
       UINT64_MAX,
       {},
       1000ms,
       {{kBase, 0, "one\ntwo\n"}}},
      {"and not a moment before",
       [](auto& t, auto& l) {
         t.Append(kBase + ".ip", "one\ntwo\n");
         l.Scan();
       },
       UINT64_MAX,
       {},
       999ms,
       {}},
      {"a site's older file goes whole before its next",
       [](auto& t, auto& l) {
         t.Append(kOlder + ".dat", std::string(100, 'o'));
         l.Scan();
         t.Write(l, 1, kNewer + ".ip", "new\n");
       },
       UINT64_MAX,
       {{kOlder, 0, std::string(64, 'o')},
        {kOlder, 64, std::string(36, 'o')},
        End(kOlder, 100),
        {kNewer, 0, "new\n"}},
       0ms,
       {}},
      {"an older open file does not wait once the site has a newer one",
       [](auto& t, auto& l) {
         t.Append(kOlder + ".ip", "old\n");
         t.Append(kNewer + ".ip", "new\n");
         l.Scan();
       },
       UINT64_MAX,
       {{kOlder, 0, "old\n"}},
       1000ms,
       {{kNewer, 0, "new\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    folder = std::make_unique<TempFolder>();
    auto ledger = Make();
    maxData = c.maxData;
    c.setUp(*this, *ledger);
    EXPECT_EQ(Drain(*ledger), c.before);
    clock.Advance(c.step);
    EXPECT_EQ(Drain(*ledger), c.after);
  }
}

// The stream may hold a message it did not acknowledge: the retry must be that
// message, whatever the file holds by then; until it is acknowledged it is
// saved with the cursors, to go again first after a crash.
TEST_F(ForwardLedgerTest,
       AMessageNotAcknowledgedIsOfferedAgainUnchangedAndOnlyAnAckMovesTheCursor) {
  auto ledger = Make();
  Append(kBase + ".ip", "0123456789");
  ledger->Scan();
  ASSERT_TRUE(Round(*ledger).empty()) << "its grace begins";
  clock.Advance(1000ms);  // and ends: a piece
  ASSERT_EQ(Round(*ledger, false), (std::vector<Sent>{{kBase, 0, "0123456789"}}));
  EXPECT_TRUE(saveFirst || ledger->SaveDue(true));
  EXPECT_EQ(ledger->CursorsToSave(), (Cursors{{kBase, Cursor{0, false, {{0, 10}}}}}))
      << "nothing acknowledged; the message in flight is saved";
  for (int retry = 0; retry < 3; ++retry) {
    Append(kBase + ".ip", "abcdefghij");
    clock.Advance(1000ms);
    ledger->Scan();
    const auto sent = Round(*ledger, retry == 2);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front(), (Sent{kBase, 0, "0123456789"})) << "retry " << retry;
  }
  const auto first = last.front();
  for (const auto& message : last) {
    if (message.offset != 0)
      continue;
    EXPECT_EQ(message.msgId, first.msgId);
    EXPECT_EQ(message.received, first.received);
  }
  // Every message was acknowledged in the last round: each byte counted once.
  EXPECT_EQ(ledger->CursorsToSave(), (Cursors{{kBase, 40}}));
  EXPECT_EQ(ledger->Totals().bytes, 40u);
  EXPECT_TRUE(ledger->SaveDue(false));
  EXPECT_TRUE(Drain(*ledger).empty());
}

// Sites go out together, one message each per turn, starting after the site
// served first last time; one that is not acknowledged goes again.
TEST_F(ForwardLedgerTest, SitesGoOutTogetherOneMessageEachAndTheRestWaitsForTheNextRound) {
  auto ledger = Make();
  const auto name = [](int site) {
    return std::to_string(site) + "_20261222071200" +
           std::string(5, static_cast<char>('A' + site - 1)) + ".ip";
  };
  for (int site = 1; site <= 3; ++site)
    Write(*ledger, site, name(site), "s" + std::to_string(site) + "c0\n");
  ForwardBatch batch;
  ledger->NextBatch(UINT64_MAX, batch);
  ASSERT_EQ(batch.messages.size(), 3u);
  EXPECT_EQ(batch.sites, (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_TRUE(ledger->Answered(batch, {true, false, true}));
  for (int site = 1; site <= 3; ++site)
    Write(*ledger, site, name(site), "s" + std::to_string(site) + "c1\n");
  ledger->NextBatch(UINT64_MAX, batch);
  ASSERT_EQ(batch.messages.size(), 4u);
  EXPECT_EQ(batch.sites, (std::vector<std::int32_t>{2, 3, 1, 2})) << "from site 2 on";
  EXPECT_EQ(batch.messages[0].data, "s2c0\n") << "the unacknowledged one again, first";
  EXPECT_EQ(batch.messages[1].data, "s3c1\n");
  EXPECT_EQ(batch.messages[2].data, "s1c1\n");
  EXPECT_EQ(batch.messages[3].data, "s2c1\n");
  EXPECT_TRUE(batch.saveFirst) << "what was in flight is saved before it goes again";
  EXPECT_FALSE(ledger->Answered(batch, {}));
}

TEST_F(ForwardLedgerTest, EachFailedRoundDoublesTheBackOffUpToItsLongestAndASuccessEndsIt) {
  const struct {
    std::chrono::milliseconds longest;
    std::vector<std::chrono::milliseconds> backOffs;  // after each failed round
    const char* lasted;                               // the outage, as its end entry says
  } cases[] = {
      {4000ms, {250ms, 500ms, 1000ms, 2000ms, 4000ms, 4000ms}, "11 s"},
      {600ms, {250ms, 500ms, 600ms, 600ms}, "1 s"},
      {100ms, {100ms, 100ms}, "0 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.longest.count());
    auto options = Options();
    options.maxBackOff = c.longest;
    ForwardLedger ledger(options, {}, *files, clock);
    ledger.RoundSucceeded();
    EXPECT_EQ(ledger.BackOff(), 0ms);
    for (const auto backOff : c.backOffs) {
      ledger.RoundFailed("no answer");
      EXPECT_EQ(ledger.BackOff(), backOff);
      EXPECT_EQ(ledger.NextDeadline(), clock.steady + backOff);
      EXPECT_FALSE(ledger.Totals().connected);
      clock.Advance(backOff);
    }
    EXPECT_EQ(ledger.Totals().failures, c.backOffs.size());
    ledger.RoundSucceeded();
    EXPECT_EQ(ledger.BackOff(), 0ms);
    EXPECT_TRUE(ledger.Totals().connected);
    const auto entries = ledger.TakeEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].type, kTypeWarning);
    EXPECT_EQ(entries[0].kind, EventKind::kForwardOutage);
    EXPECT_EQ(entries[0].text,
              "Forwarding to the NATS servers failed: no answer. The records stay in the files "
              "and go out once the servers answer.");
    EXPECT_EQ(entries[1].type, kTypeInformation);
    EXPECT_EQ(entries[1].kind, EventKind::kForwardResumed);
    EXPECT_EQ(entries[1].text,
              std::string("Forwarding to the NATS servers resumed after ") + c.lasted + ".");
  }
}

TEST_F(ForwardLedgerTest, AnOutageIsReportedAtMostOncePerReportInterval) {
  auto ledger = Make();
  const auto outage = [&] {
    ledger->RoundFailed("no answer");
    clock.Advance(250ms);
    ledger->RoundSucceeded();
    return ledger->TakeEntries().size();
  };
  EXPECT_EQ(outage(), 2u) << "failed, then resumed";
  clock.Advance(3600s - 251ms);
  EXPECT_EQ(outage(), 0u) << "a millisecond within the hour: neither";
  EXPECT_EQ(outage(), 2u) << "past the hour since the first report";
}

// A file the finisher renames goes on from its new name; one moved away
// before all of it went out is reported once with what did not go, and
// leaves the cursors.
TEST_F(ForwardLedgerTest, AFileFinishedOrMovedAwayPartWay) {
  const struct {
    const char* name;
    int acknowledged;  // chunks (20 and 30 bytes) acknowledged before the change
    bool rename;       // .ip to .dat, else removed
    std::string warning;
    std::vector<Sent> after;
    bool cursorKept;
  } cases[] = {
      {"finished", 1, true, "", {{kBase, 20, std::string(30, 'b')}, End(kBase, 50)}, true},
      {"moved away with nothing acknowledged", 0, false, "before 50 of its 50 bytes", {}, false},
      {"moved away part way", 1, false, "before 30 of its 50 bytes", {}, false},
      {"moved away once all of it went out", 2, false, "", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    folder = std::make_unique<TempFolder>();
    auto ledger = Make();
    // One chunk a round: each its own message.
    for (int i = 0; i < 2; ++i) {
      Write(*ledger, 1, kBase + ".ip", std::string(i == 0 ? 20 : 30, i == 0 ? 'a' : 'b'));
      ledger->Scan();
      if (i < c.acknowledged) {
        ASSERT_EQ(Round(*ledger).size(), 1u);
      } else if (i == c.acknowledged) {
        ASSERT_EQ(Round(*ledger, false).size(), 1u) << "a message in flight";
      }
    }
    if (c.rename)
      std::filesystem::rename(folder->Path() / (kBase + ".ip"), folder->Path() / (kBase + ".dat"));
    else
      std::filesystem::remove(folder->Path() / (kBase + ".ip"));
    // Many listings: the warning comes once.
    std::vector<LedgerEntry> entries;
    for (int scan = 0; scan < 3; ++scan) {
      clock.Advance(1000ms);
      EXPECT_TRUE(ledger->ScanDue());
      ledger->Scan();
      for (auto& entry : ledger->TakeEntries())
        entries.push_back(std::move(entry));
    }
    if (c.warning.empty()) {
      EXPECT_TRUE(entries.empty()) << entries.front().text;
    } else {
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].type, kTypeWarning);
      EXPECT_EQ(entries[0].text, "Forwarding: the file " + kBase + " was moved away " + c.warning +
                                     " were forwarded; they did not go out.");
    }
    EXPECT_EQ(Drain(*ledger), c.after);
    EXPECT_EQ(ledger->CursorsToSave().contains(kBase), c.cursorKept);
    if (c.cursorKept) {
      EXPECT_EQ(ledger->CursorsToSave().at(kBase), (Cursor{50, true}));
    }
  }
}

// A finished file is done once all of it was acknowledged; the cursors say
// so on disk before the site's next file starts.
TEST_F(ForwardLedgerTest, TheCursorsAreSavedBeforeASitesNextFileStarts) {
  auto ledger = Make();
  Append(kOlder + ".dat", "old\n");
  ledger->Scan();
  Write(*ledger, 1, kNewer + ".ip", "new\n");
  ASSERT_EQ(Round(*ledger), (std::vector<Sent>{{kOlder, 0, "old\n"}}));
  EXPECT_FALSE(saveFirst);
  ASSERT_EQ(Round(*ledger), (std::vector<Sent>{End(kOlder, 4), {kNewer, 0, "new\n"}}));
  EXPECT_TRUE(saveFirst);
  EXPECT_EQ(ledger->CursorsToSave(), (Cursors{{kOlder, Cursor{4, true}}, {kNewer, 4}}));
}

// After a restart the stream's last message of each site says how far the
// site got, whatever the cursors say: nothing acknowledged goes again.
TEST_F(ForwardLedgerTest, ARestartResendsNothingTheStreamHolds) {
  const struct {
    const char* name;
    Cursors cursors;
    std::optional<StoredPosition> last;
  } cases[] = {
      {"the cursors as the stream", {{kOlder, 30}, {kNewer, 40}}, StoredPosition{kNewer, 20, 20}},
      {"the cursors behind the stream",
       {{kOlder, 10}, {kNewer, 0}},
       StoredPosition{kNewer, 20, 20}},
      {"no cursors (the file was set aside)", {}, StoredPosition{kNewer, 20, 20}},
      {"a stream that holds nothing of the site", {{kOlder, 30}, {kNewer, 40}}, std::nullopt},
      {"a last message of a file no longer here",
       {{kOlder, 30}, {kNewer, 40}},
       StoredPosition{"1_20261222070000ZZZZZ", 0, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    folder = std::make_unique<TempFolder>();
    Append(kOlder + ".dat", std::string(30, 'o'));
    Append(kNewer + ".ip", std::string(40, 'n') + std::string(20, 'N'));
    auto ledger = Make(c.cursors);
    ledger->Scan();
    EXPECT_FALSE(ledger->Resynced());
    ASSERT_EQ(ledger->SitesWithWork(), std::vector<std::int32_t>{1});
    EXPECT_EQ(ledger->SubjectOf(1), "pbx.inst.1");
    if (c.last)
      ledger->GoOnAfter(1, *c.last);
    ledger->SetResynced();
    EXPECT_TRUE(ledger->Resynced());
    std::vector<Sent> sent = Drain(*ledger);
    clock.Advance(1000ms);  // the open file's grace
    for (const auto& more : Drain(*ledger))
      sent.push_back(more);
    // The older file's end had not gone: it goes, once.
    EXPECT_EQ(sent, (std::vector<Sent>{End(kOlder, 30), {kNewer, 40, std::string(20, 'N')}}));
    EXPECT_EQ(ledger->CursorsToSave(), (Cursors{{kOlder, Cursor{30, true}}, {kNewer, 60}}));
  }
}

// A second ledger started from the first one's cursors, as after a stop.
TEST_F(ForwardLedgerTest, ALedgerStartedFromSavedCursorsGoesOnWhereTheyEnd) {
  auto first = Make();
  Write(*first, 1, kBase + ".ip", "one\n");
  ASSERT_EQ(Round(*first).size(), 1u);
  Write(*first, 1, kBase + ".ip", "two\n");
  ASSERT_EQ(Round(*first).size(), 1u);
  Write(*first, 1, kBase + ".ip", "three\n");
  ASSERT_EQ(Round(*first, false).size(), 1u);
  Append(kBase + ".ip", "four\n");  // written as the process ended, never reported
  const Cursors saved = first->CursorsToSave();
  EXPECT_EQ(saved, (Cursors{{kBase, Cursor{8, false, {{8, 6}}}}}));

  auto second = Make(saved);
  second->Scan();
  second->GoOnAfter(1, {kBase, 4, 4});
  second->SetResynced();
  EXPECT_EQ(Round(*second), (std::vector<Sent>{{kBase, 8, "three\n"}}))
      << "the message in flight at once, as it went";
  ASSERT_TRUE(Round(*second).empty()) << "the rest, never reported, after a grace";
  clock.Advance(1000ms);
  EXPECT_EQ(Drain(*second), (std::vector<Sent>{{kBase, 14, "four\n"}}));
}

TEST_F(ForwardLedgerTest, CursorsAreSavedAtMostOnceASecondUnlessForcedAndAFailureIsToldOnce) {
  auto ledger = Make();
  ledger->Scan();
  EXPECT_FALSE(ledger->SaveDue(true)) << "nothing changed";
  Write(*ledger, 1, kBase + ".ip", "one\n");
  ASSERT_EQ(Round(*ledger).size(), 1u);
  EXPECT_TRUE(ledger->SaveDue(false)) << "never saved";
  ledger->Saved();
  EXPECT_FALSE(ledger->SaveDue(true));
  Write(*ledger, 1, kBase + ".ip", "two\n");
  ASSERT_EQ(Round(*ledger).size(), 1u);
  clock.Advance(999ms);
  EXPECT_FALSE(ledger->SaveDue(false));
  EXPECT_TRUE(ledger->SaveDue(true));
  EXPECT_EQ(ledger->NextDeadline(), clock.steady + 1ms) << "the save is the next thing to do";
  clock.Advance(1ms);
  EXPECT_TRUE(ledger->SaveDue(false));

  EXPECT_TRUE(ledger->SaveFailed()) << "the first failure is told";
  EXPECT_FALSE(ledger->SaveDue(false)) << "tried a moment ago";
  clock.Advance(1000ms);
  EXPECT_TRUE(ledger->SaveDue(false)) << "still to be saved";
  EXPECT_FALSE(ledger->SaveFailed()) << "and the second is not";
  ledger->Saved();
  Write(*ledger, 1, kBase + ".ip", "three\n");
  ASSERT_EQ(Round(*ledger).size(), 1u);
  EXPECT_TRUE(ledger->SaveFailed()) << "told again after a save succeeded";
}

TEST_F(ForwardLedgerTest, TheNextDeadlineIsTheNextListingOrTheEndOfAGrace) {
  auto ledger = Make();
  ledger->Scan();
  EXPECT_EQ(ledger->NextDeadline(), clock.steady + 1000ms) << "the next listing";
  clock.Advance(600ms);
  Append(kBase + ".ip", "unreported\n");
  ASSERT_EQ(Round(*ledger).size(), 0u);  // the file is not listed yet
  EXPECT_EQ(ledger->NextDeadline(), clock.steady + 400ms);
  clock.Advance(400ms);
  EXPECT_TRUE(ledger->ScanDue());
  ledger->Scan();
  ASSERT_EQ(Round(*ledger).size(), 0u) << "its grace begins";
  clock.Advance(300ms);
  EXPECT_EQ(ledger->NextDeadline(), clock.steady + 700ms)
      << "the grace and the listing end together";
  auto options = Options();
  options.chunkGrace = 200ms;
  ForwardLedger quick(options, {}, *files, clock);
  quick.Scan();
  ASSERT_EQ(Round(quick).size(), 0u);
  EXPECT_EQ(quick.NextDeadline(), clock.steady + 200ms) << "the grace first";
  clock.Advance(200ms);
  EXPECT_EQ(Round(quick), (std::vector<Sent>{{kBase, 0, "unreported\n"}}));
}

// The lag is the time that passed since the oldest waiting bytes came, for a
// reported chunk and for a file without reports; setting the wall clock moves
// neither.
TEST_F(ForwardLedgerTest, TheLagCountsEveryWaitingByteAndTheOldestOnesAgeOnTheSteadyClock) {
  auto ledger = Make();
  Append(kBase + ".ip", "old records\n");  // 12 bytes
  ledger->ChunkReported(1, kBase, {0, 12, clock.Wall() - 2min, clock.steady - 2min});
  const auto unreported = folder->Path() / "3_20261222070700ABCDE.ip";
  Append(unreported.filename().string(), "older\n");
  std::filesystem::last_write_time(unreported,
                                   std::chrono::file_clock::from_sys(clock.Wall() - 5min));
  Write(*ledger, 2, "2_20261222071200EEEEE.ip", "now\n");
  ledger->Scan();
  EXPECT_EQ(ledger->Totals().lagBytes, 22u);
  EXPECT_EQ(ledger->Totals().lagSeconds, 300s);
  clock.Advance(5000ms);
  ledger->Scan();
  EXPECT_EQ(ledger->Totals().lagSeconds, 305s);
  for (const double setBy : {86400.0, -3600.0}) {
    SCOPED_TRACE(setBy);
    const auto by = std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(setBy));
    clock.wall += by;
    ledger->Scan();
    EXPECT_EQ(ledger->Totals().lagSeconds, 305s);
    clock.wall -= by;
  }
  ForwardBatch batch;
  ledger->NextBatch(UINT64_MAX, batch);
  ledger->Answered(batch, std::vector<bool>(batch.messages.size(), true));
  ledger->Scan();
  EXPECT_EQ(ledger->Totals().lagBytes, 6u) << "the reported chunks went out";
  EXPECT_EQ(ledger->Totals().lagSeconds, 305s);
}

TEST_F(ForwardLedgerTest, ReportsBeyondTheHeldLimitAreCountedAndTheirBytesGoAsPieces) {
  auto options = Options();
  options.maxQueued = 2;
  ForwardLedger ledger(options, {}, *files, clock);
  for (int i = 0; i < 4; ++i)
    Write(ledger, 1, kBase + ".ip", "chunk " + std::to_string(i) + "\n");
  ledger.ReportsDropped(3);
  EXPECT_EQ(ledger.Totals().droppedReports, 5u);
  ledger.Scan();
  EXPECT_EQ(Drain(ledger), (std::vector<Sent>{{kBase, 0, "chunk 0\nchunk 1\n"}}));
  clock.Advance(1000ms);
  EXPECT_EQ(Drain(ledger), (std::vector<Sent>{{kBase, 16, "chunk 2\nchunk 3\n"}}));
}

// A finished file acknowledged whole is followed by one end message; one
// that is moved away before it is finished sends none; a restart sends again
// only an end the stream did not acknowledge.
TEST_F(ForwardLedgerTest, AFinishedFileIsFollowedByOneEndMessageOnlyOnceAllOfItIsAcknowledged) {
  auto ledger = Make();
  Write(*ledger, 1, kBase + ".ip", "one\n");
  ASSERT_EQ(Round(*ledger, false), (std::vector<Sent>{{kBase, 0, "one\n"}}));
  std::filesystem::rename(folder->Path() / (kBase + ".ip"), folder->Path() / (kBase + ".dat"));
  clock.Advance(1000ms);
  ledger->Scan();
  EXPECT_EQ(Round(*ledger, false), (std::vector<Sent>{{kBase, 0, "one\n"}}))
      << "no end while a byte of it waits for its acknowledgement";
  EXPECT_EQ(Round(*ledger), (std::vector<Sent>{{kBase, 0, "one\n"}}));
  EXPECT_EQ(Round(*ledger, false), (std::vector<Sent>{End(kBase, 4)}));
  EXPECT_EQ(ledger->CursorsToSave(), (Cursors{{kBase, 4}})) << "its end not acknowledged";
  EXPECT_EQ(Round(*ledger), (std::vector<Sent>{End(kBase, 4)})) << "the same end again";
  EXPECT_EQ(last.back().msgId, "inst/" + kBase + "/end");
  EXPECT_EQ(*last.back().end, 4u);
  EXPECT_TRUE(last.back().data.empty());
  EXPECT_TRUE(Round(*ledger).empty()) << "once acknowledged, never again";
  EXPECT_EQ(ledger->Totals().ends, 1u);
  const Cursors saved = ledger->CursorsToSave();
  EXPECT_EQ(saved, (Cursors{{kBase, Cursor{4, true}}}));

  auto restarted = Make(saved);
  restarted->Scan();
  EXPECT_TRUE(Round(*restarted).empty()) << "its end acknowledged before the restart";
  auto forgot = Make({{kBase, 4}});
  forgot->Scan();
  EXPECT_EQ(Round(*forgot), (std::vector<Sent>{End(kBase, 4)})) << "its end not acknowledged";
  auto stored = Make({{kBase, 4}});
  stored->Scan();
  stored->GoOnAfter(1, {kBase, 4, 0, true});
  EXPECT_TRUE(Round(*stored).empty()) << "the stream's last message of the site is its end";

  // Moved away before it was finished: no end, however it was forwarded.
  Write(*ledger, 1, kNewer + ".ip", "two\n");
  ASSERT_EQ(Round(*ledger), (std::vector<Sent>{{kNewer, 0, "two\n"}}));
  std::filesystem::remove(folder->Path() / (kNewer + ".ip"));
  clock.Advance(1000ms);
  ledger->Scan();
  EXPECT_TRUE(Drain(*ledger).empty());
}

// A file rotated away while still named .ip lets its site's next file start;
// its end follows once the listing sees it finished.
TEST_F(ForwardLedgerTest, AnEndWaitsForTheFinishedNameWithoutHoldingBackTheSitesNextFile) {
  auto ledger = Make();
  Write(*ledger, 1, kOlder + ".ip", "old\n");
  Write(*ledger, 1, kNewer + ".ip", "new\n");
  EXPECT_EQ(Drain(*ledger), (std::vector<Sent>{{kOlder, 0, "old\n"}, {kNewer, 0, "new\n"}}));
  std::filesystem::rename(folder->Path() / (kOlder + ".ip"), folder->Path() / (kOlder + ".dat"));
  clock.Advance(1000ms);
  ledger->Scan();
  EXPECT_EQ(Drain(*ledger), (std::vector<Sent>{End(kOlder, 4)}));
}

// Chunks that wait together are joined up to the message size; a site with
// a backlog has up to siteWindow messages in flight, in file order, and a
// round holds no more than its window's bytes beyond the message crossing it.
TEST_F(ForwardLedgerTest, ABacklogGoesInJoinedMessagesSeveralInFlightWithinTheWindows) {
  auto options = Options();
  options.messageBytes = 10;
  options.siteWindow = 3;
  options.windowBytes = 45;
  ForwardLedger ledger(options, {}, *files, clock);
  std::string written;
  for (int i = 0; i < 20; ++i) {
    const std::string record = std::string(1, static_cast<char>('a' + i)) + "\n";
    Write(ledger, 1, kBase + ".ip", record);
    written += record;
  }
  Write(ledger, 2, "2_20261222071200EEEEE.ip", std::string(30, 'x'));
  ForwardBatch batch;
  ledger.NextBatch(UINT64_MAX, batch);
  ASSERT_EQ(batch.messages.size(), 5u) << "3 of site 1 and 2 of site 2 reach 50 bytes";
  EXPECT_EQ(batch.sites, (std::vector<std::int32_t>{1, 2, 1, 2, 1}));
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < batch.messages.size(); ++i) {
    if (batch.sites[i] != 1)
      continue;
    EXPECT_EQ(batch.messages[i].offset, offset);
    EXPECT_EQ(batch.messages[i].data, written.substr(offset, 10));
    EXPECT_EQ(batch.messages[i].received, "2026-12-22T07:12:00.000Z") << "its first chunk's";
    offset += 10;
  }
  ledger.Answered(batch, std::vector<bool>(batch.messages.size(), true));
  EXPECT_EQ(ledger.CursorsToSave().at(kBase), 30u);
  EXPECT_EQ(ledger.Totals().messages, 5u);
  EXPECT_EQ(ledger.Totals().bytes, 50u);
}

// A site's messages count up to the first one without an acknowledgement:
// it and every later one go again unchanged, the later one acknowledged too,
// and they are saved first, so that a restart sends them again, unchanged,
// even where the stream's last message lies beyond them.
TEST_F(ForwardLedgerTest, AFailureInTheMiddleSendsItAndEveryLaterMessageAgainUnchangedFirst) {
  auto options = Options();
  options.messageBytes = 4;
  ForwardLedger ledger(options, {}, *files, clock);
  Write(ledger, 1, kBase + ".ip", "aaaabbbbccccdddd");
  ForwardBatch batch;
  ledger.NextBatch(UINT64_MAX, batch);
  ASSERT_EQ(batch.messages.size(), 4u);
  std::vector<std::string> ids;
  for (const auto& message : batch.messages)
    ids.push_back(message.msgId);
  EXPECT_TRUE(ledger.Answered(batch, {true, false, true, false}));
  EXPECT_EQ(ledger.CursorsToSave(), (Cursors{{kBase, Cursor{4, false, {{4, 4}, {8, 4}, {12, 4}}}}}))
      << "the first counts; the rest are saved to go again";
  ledger.NextBatch(UINT64_MAX, batch);
  EXPECT_TRUE(batch.saveFirst);
  ASSERT_EQ(batch.messages.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(batch.messages[i].msgId, ids[i + 1]);
    EXPECT_EQ(batch.messages[i].data, std::string(4, static_cast<char>('b' + i)));
  }

  // The process ends here. The stream holds the third message, not the second.
  const Cursors saved = ledger.CursorsToSave();
  ForwardLedger restarted(options, saved, *files, clock);
  restarted.Scan();
  restarted.GoOnAfter(1, {kBase, 8, 4});
  restarted.SetResynced();
  EXPECT_EQ(Round(restarted),
            (std::vector<Sent>{{kBase, 4, "bbbb"}, {kBase, 8, "cccc"}, {kBase, 12, "dddd"}}));
  EXPECT_EQ(restarted.CursorsToSave(), (Cursors{{kBase, 16}}));
}

}  // namespace
}  // namespace pbx::forward
