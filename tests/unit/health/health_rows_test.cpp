// One health row per entry of the site table: entries that share a site number
// keep their own address, transport, counters and silence, and each shows the
// number's one file stream.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "health/health_watch.hpp"
#include "health/status_file.hpp"
#include "health/status_report.hpp"
#include "health_test_support.hpp"
#include "promtool.hpp"

namespace pbx {
namespace {

constexpr double kStart = 1797921600;  // 2026-12-22 06:40:00 UTC

struct Entry {
  std::int16_t number;
  std::string key;
  std::string address;
  bool udp;
  SiteOptions options{};
};

// Something the intake or the capture files tell the watch, `at` seconds after
// the start; the watch ticks once after each.
struct Event {
  double at;
  std::function<void(HealthWatch&)> tell;
};

// A row as the test expects it, in the table's order.
struct Row {
  std::string key;
  std::string address;
  bool udp;
  std::uint64_t bytes = 0;
  std::uint64_t chunks = 0;
  bool connected = false;
  std::uint64_t accepted = 0;
  bool silent = false;
  std::string openFile{};
  std::uint64_t filesFinished = 0;
  Framing framing = Framing::kChunk;
};

struct RowsCase {
  std::string name;
  std::vector<Entry> entries;
  std::vector<Event> events;
  std::vector<Row> rows;
  /// The watch's entries, in order: the start of each message.
  std::vector<std::string> entriesLogged{};
};

void PrintTo(const RowsCase& c, std::ostream* os) {
  *os << c.name;
}

const SiteOptions kSilence60{60};

const std::vector<RowsCase> kCases{
    // A number of one entry: one row, as it always was.
    {"OneEntryANumber",
     {{12, "12", "10.1.2.3", true}, {13, "13", "10.1.2.4", false}},
     {{1, [](HealthWatch& w) { w.DatagramReceived(12, "10.1.2.3", 100); }},
      {2, [](HealthWatch& w) { w.Connected(13, "10.1.2.4:4000"); }},
      {3, [](HealthWatch& w) { w.ChunkReceived(13, 30); }}},
     {{"12", "10.1.2.3", true, 100, 1}, {"13", "10.1.2.4", false, 30, 1, true, 1}}},

    // Keys that round to one number: each sender counts in its own row.
    {"UdpEntriesSharingANumberCountApart",
     {{12, "12", "127.0.0.2", true},
      {12, "12.0", "127.0.0.3", true},
      {13, "13", "127.0.0.4", true}},
     {{1, [](HealthWatch& w) { w.DatagramReceived(12, "127.0.0.2", 100); }},
      {2, [](HealthWatch& w) { w.DatagramReceived(12, "127.0.0.3", 7); }},
      {3, [](HealthWatch& w) { w.DatagramReceived(12, "127.0.0.2", 20); }},
      {4, [](HealthWatch& w) { w.DatagramReceived(13, "127.0.0.4", 5); }}},
     {{"12", "127.0.0.2", true, 120, 2},
      {"12.0", "127.0.0.3", true, 7, 1},
      {"13", "127.0.0.4", true, 5, 1}}},

    // The second address stops while the first goes on: only it is silent,
    // and only it is told of when it sends again.
    {"TheSilentOneOfTwoIsWarnedOfAlone",
     {{12, "12", "127.0.0.2", true, kSilence60}, {12, "12.0", "127.0.0.3", true, kSilence60}},
     {{10, [](HealthWatch& w) { w.DatagramReceived(12, "127.0.0.3", 10); }},
      {40, [](HealthWatch& w) { w.DatagramReceived(12, "127.0.0.2", 10); }},
      {70, [](HealthWatch& w) { w.DatagramReceived(12, "127.0.0.2", 10); }},
      {80, [](HealthWatch& w) { w.DatagramReceived(12, "127.0.0.2", 10); }},
      {100, [](HealthWatch& w) { w.DatagramReceived(12, "127.0.0.2", 10); }},
      {130, [](HealthWatch& w) { w.DatagramReceived(12, "127.0.0.3", 1); }},
      {150, [](HealthWatch& w) { w.DatagramReceived(12, "127.0.0.2", 10); }}},
     {{"12", "127.0.0.2", true, 50, 5}, {"12.0", "127.0.0.3", true, 11, 2}},
     {"Site 12.0 (127.0.0.3, udp) is silent: it has sent nothing since 2026-12-22 06:40:10 UTC",
      "Site 12.0 (127.0.0.3, udp) sends again after 2 min of silence"}},

    // Each entry's own silence interval: the first's is off.
    {"EachEntryHasItsOwnSilenceInterval",
     {{12, "12", "127.0.0.2", true, SiteOptions{0}}, {12, "12.0", "127.0.0.3", true, kSilence60}},
     {{61, [](HealthWatch&) {}}},
     {{"12", "127.0.0.2", true, 0, 0, false, 0, false},
      {"12.0", "127.0.0.3", true, 0, 0, false, 0, true}},
     {"Site 12.0 (127.0.0.3, udp) is silent: it has sent nothing since the service started"}},

    // A TCP entry and a UDP entry of one number: the connection and its chunks
    // are the TCP entry's; a datagram is its sender's, the TCP entry's own
    // address included.
    {"TcpAndUdpOfOneNumber",
     {{12, "12", "10.1.2.9", true}, {12, "12", "10.1.2.3", false}},
     {{1, [](HealthWatch& w) { w.Connected(12, "10.1.2.3:4000"); }},
      {2, [](HealthWatch& w) { w.ChunkReceived(12, 50); }},
      {3, [](HealthWatch& w) { w.DatagramReceived(12, "10.1.2.9", 7); }},
      {4, [](HealthWatch& w) { w.DatagramReceived(12, "10.1.2.3", 3); }},
      {5, [](HealthWatch& w) { w.Connected(12, "10.1.2.3:4001"); }},
      {6, [](HealthWatch& w) { w.ConnectionLost(12, ConnectionEnd::kReset); }},
      {7, [](HealthWatch& w) { w.Connected(12, "10.1.2.3:4002"); }},
      {8, [](HealthWatch& w) { w.AllDisconnected(); }}},
     {{"12", "10.1.2.9", true, 7, 1}, {"12", "10.1.2.3", false, 53, 2, false, 3}}},

    // The number's one file stream shows in each of its rows.
    {"TheSharedFileStreamShowsInEachRow",
     {{12, "12", "127.0.0.2", true},
      {12, "12.0", "127.0.0.3", true},
      {13, "13", "127.0.0.4", true}},
     {{1, [](HealthWatch& w) { w.FileOpened(12, "12_20261222064001000AB.ip"); }},
      {2, [](HealthWatch& w) { w.FileOpened(13, "13_20261222064002000AC.ip"); }},
      {3, [](HealthWatch& w) { w.FileClosed(13); }},
      {4, [](HealthWatch& w) { w.FileFinished("13_20261222064002000AC.dat"); }},
      {5, [](HealthWatch& w) { w.FileClosed(12); }},
      {6, [](HealthWatch& w) { w.FileFinished("12_20261222064001000AB.dat"); }},
      {7, [](HealthWatch& w) { w.FileOpened(12, "12_20261222064007000AD.ip"); }}},
     {{"12", "127.0.0.2", true, 0, 0, false, 0, false, "12_20261222064007000AD.ip", 1},
      {"12.0", "127.0.0.3", true, 0, 0, false, 0, false, "12_20261222064007000AD.ip", 1},
      {"13", "127.0.0.4", true, 0, 0, false, 0, false, "", 1}}},

    // The stream is framed as the number's first entry says, as the capture
    // files frame it.
    {"TheStreamsFramingIsTheFirstEntrys",
     {{12, "12", "127.0.0.2", true, SiteOptions{std::nullopt, Framing::kLine}},
      {12, "12.0", "127.0.0.3", true}},
     {},
     {{"12", "127.0.0.2", true, 0, 0, false, 0, false, "", 0, Framing::kLine},
      {"12.0", "127.0.0.3", true, 0, 0, false, 0, false, "", 0, Framing::kLine}}},
};

class HealthRows : public testing::WatchFixture, public ::testing::WithParamInterface<RowsCase> {
 protected:
  void Run() {
    for (const Entry& entry : GetParam().entries) {
      table.byAddress[entry.address] = entry.key;
      table.entries.push_back({entry.number, entry.key, entry.address, entry.udp, entry.options});
    }
    clock.unix = kStart;
    watch.Start();
    for (const Event& event : GetParam().events) {
      clock.unix = kStart + event.at;
      event.tell(watch);
      watch.Tick();
    }
  }
};

TEST_P(HealthRows, KeepEachEntrysOwnCountersAndShowTheSharedFileStream) {
  Run();
  const RowsCase& c = GetParam();
  ASSERT_EQ(watch.Sites().size(), c.rows.size());
  for (std::size_t i = 0; i < c.rows.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    const Row& want = c.rows[i];
    const SiteCounters& row = watch.Sites()[i];
    EXPECT_EQ(row.key, want.key);
    EXPECT_EQ(row.address, want.address);
    EXPECT_EQ(row.udp, want.udp);
    EXPECT_EQ(row.bytes, want.bytes);
    EXPECT_EQ(row.chunks, want.chunks);
    EXPECT_EQ(row.connected, want.connected);
    EXPECT_EQ(row.accepted, want.accepted);
    EXPECT_EQ(row.silent, want.silent);
    EXPECT_EQ(row.openFile, want.openFile);
    EXPECT_EQ(row.filesFinished, want.filesFinished);
    EXPECT_EQ(row.framing.framing, want.framing);
  }
  ASSERT_EQ(log.entries.size(), c.entriesLogged.size());
  for (std::size_t i = 0; i < c.entriesLogged.size(); ++i) {
    EXPECT_EQ(log.entries[i].message.substr(0, c.entriesLogged[i].size()), c.entriesLogged[i])
        << log.entries[i].message;
  }
}

// The status file holds a row of samples for each entry, and --status reads
// each back apart, with its own byte count and silence.
TEST_P(HealthRows, StandApartInTheStatusFileAndItsReport) {
  Run();
  const double now = clock.unix;
  const std::string text = StatusText(watch, now, 15, true, "1.2.1");
  EXPECT_TRUE(testing::PromtoolAccepts(text));
  const auto snapshot = ParseStatus(text);
  ASSERT_TRUE(snapshot.has_value());
  const RowsCase& c = GetParam();
  ASSERT_EQ(snapshot->sites.size(), c.rows.size()) << text;
  for (std::size_t i = 0; i < c.rows.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    const StatusSite& site = snapshot->sites[i];
    EXPECT_EQ(site.site, c.rows[i].key);
    EXPECT_EQ(site.address, c.rows[i].address);
    EXPECT_EQ(site.transport, c.rows[i].udp ? "udp" : "tcp");
    EXPECT_EQ(site.bytes, c.rows[i].bytes);
    EXPECT_EQ(site.silent, c.rows[i].silent);
    EXPECT_EQ(site.openFile, c.rows[i].openFile);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HealthRows, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace pbx

namespace pbx {
namespace {

// A reload changes the table under the watch: rows of entries that stay keep
// their counters, a changed option takes effect, a removed entry's row goes
// and an added one is watched for silence from the reload, not the start.
class HealthRowsReload : public testing::WatchFixture {};

TEST_F(HealthRowsReload, KeepsTheRowsThatStayAndWatchesNewOnesFromTheReload) {
  testing::AddSite(table, 12, "10.1.2.3", false, SiteOptions{60});
  testing::AddSite(table, 13, "10.1.2.4", true);
  testing::AddSite(table, 14, "10.1.2.5", false);
  clock.unix = kStart;
  watch.Start();
  watch.Connected(12, "10.1.2.3:4001");
  watch.ChunkReceived(12, 40);
  watch.FileOpened(12, "12_20261222064000000AB.ip");
  watch.DatagramReceived(13, "10.1.2.4", 7);

  // At 30 s: 12's silence goes to 600 s, 14 goes, 15 comes with 60 s, and
  // 13 moves to another address (a row of its own, fresh).
  clock.unix = kStart + 30;
  table = {};
  testing::AddSite(table, 12, "10.1.2.3", false, SiteOptions{600});
  testing::AddSite(table, 13, "10.1.2.9", true);
  testing::AddSite(table, 15, "10.1.2.6", false, SiteOptions{60});
  watch.ApplySites();

  ASSERT_EQ(watch.Sites().size(), 3u);
  const SiteCounters& kept = watch.Sites()[0];
  EXPECT_EQ(kept.key, "12");
  EXPECT_TRUE(kept.connected);
  EXPECT_EQ(kept.bytes, 40u);
  EXPECT_EQ(kept.openFile, "12_20261222064000000AB.ip");
  EXPECT_EQ(kept.silenceInterval, 600);
  EXPECT_EQ(watch.Sites()[1].address, "10.1.2.9");
  EXPECT_EQ(watch.Sites()[1].bytes, 0u);
  EXPECT_EQ(watch.Sites()[2].key, "15");

  // The hooks of a number that went reach no row; those of an added one do.
  watch.ChunkReceived(14, 5);
  watch.Connected(15, "10.1.2.6:4002");
  EXPECT_TRUE(watch.Sites()[2].connected);

  // 60 s after the start, but only 30 s after the reload: 15 is not silent
  // yet, and 12's new interval holds.
  clock.unix = kStart + 61;
  watch.Tick();
  EXPECT_FALSE(watch.Sites()[2].silent);
  EXPECT_FALSE(watch.Sites()[0].silent);
  clock.unix = kStart + 91;
  watch.Tick();
  EXPECT_TRUE(watch.Sites()[2].silent);
  ASSERT_EQ(log.entries.size(), 1u);
  EXPECT_NE(log.entries[0].message.find("since it was added at 2026-12-22 06:40:30 UTC"),
            std::string::npos)
      << log.entries[0].message;
}

}  // namespace
}  // namespace pbx
