/*
 * Checks the text of the status file and the way it reaches the disk. One part feeds a HealthWatch
 * with events and compares what StatusText makes of it, down to the order of the samples, the
 * escaping of labels and what promtool accepts. Another part drives StatusFile by ticks or direct
 * writes, runs the event loop until the outcome is counted, and then reads the file back. Time
 * comes from a test clock that moves only when a test sets it, so whole texts can be compared
 * exactly. Figures are expected as samples, while file names, peers and the like are expected in
 * comment lines, which keeps the number of series fixed.
 */
#include "health/status_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>

#include "config/health_settings.hpp"
#include "core/reporting.hpp"
#include "health/health_watch.hpp"
#include "health/status_report.hpp"
#include "health_test_support.hpp"
#include "promtool.hpp"
#include "support/recording_event_log.hpp"
#include "support/run_until.hpp"
#include "support/temp_folder.hpp"

namespace pbx {
namespace {

using testing::TestClock;

// 2026-12-22 06:40:00 UTC, in seconds since 1970.
constexpr double kStart = 1797921600;

// A watch with one TCP and one UDP site and a short history, which most expected figures below are
// counted from. Changing a call in the constructor changes the figures in several tests.
class StatusFileTest : public testing::WatchFixture {
 protected:
  StatusFileTest() {
    // The 1800 is the silence interval in seconds, which comes back as
    // site_silence_interval_seconds. Site 13 has none and shows 0.
    testing::AddSite(table, 12, "10.1.2.3", false, SiteOptions{1800});
    // The quotes in the address are there to make the label need escaping; the last argument makes
    // the site a UDP one.
    testing::AddSite(table, 13, "10.1.\"2\".4", true);
    watch.Start();
    // The clock moves after the start, so the start time stays at kStart and the events below
    // carry .500, which shows that fractions of a second are kept.
    clock.unix = kStart + 1.5;
    watch.Connected(12, "10.1.2.3:4001");
    watch.ChunkReceived(12, 100);
    // Together with the chunk before: 100 + 23 = 123 bytes in 2 chunks.
    watch.ChunkReceived(12, 23);
    watch.FileOpened(12, "12_20261222064000000AB.ip");
    // A second connection with no loss reported for the first. It counts as opened (2 in all) and
    // ends the first as "replaced" (1), and the peer shown becomes port 4002.
    watch.Connected(12, "10.1.2.3:4002");
    watch.UnknownSender("10.9.9.9");
    watch.FinishedFilesWaiting(3);
  }

  // The sample lines (no comments) of `text`.
  static std::vector<std::string> Samples(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      const std::string line = text.substr(start, end - start);
      // Drops the HELP and TYPE lines and the detail lines alike, so a comparison of samples says
      // nothing about them; they need checks of their own.
      if (!line.starts_with("#"))
        lines.push_back(line);
      start = end + 1;
    }
    return lines;
  }

  testing::TempFolder folder;
  // StatusFile gets a reference to this loop. The tests make it a local variable, so it is
  // destroyed before the loop, which belongs to the fixture.
  asio::io_context io;

  // Runs the loop until `done` holds, for at most ten seconds.
  bool RunUntil(const std::function<bool()>& done) { return testing::RunUntil(io, done); }
};

// Compares the complete list in order, so a new, missing or moved sample fails here. The text is
// made for kStart + 15, which shows as the status time although the clock stands at kStart + 1.5.
TEST_F(StatusFileTest, HoldsEveryFigureTheWatchKeeps) {
  const std::string text = StatusText(watch, kStart + 15, 15, true, "1.2.1");
  const std::string twelve = "{site=\"12\",address=\"10.1.2.3\",transport=\"tcp\"";
  // In the file each quote inside the address has a backslash before it.
  const std::string thirteen = "{site=\"13\",address=\"10.1.\\\"2\\\".4\",transport=\"udp\"";
  // Within a family the sites come in table order, and a site without events still has its
  // samples, with the value 0. The same goes for each reason a connection can end, so a series
  // doesn't first appear at its first event.
  const std::vector<std::string> expected{
      "pbxcollector_build_info{version=\"1.2.1\"} 1",
      "pbxcollector_running 1",
      "pbxcollector_start_time_seconds 1797921600.000",
      "pbxcollector_status_time_seconds 1797921615.000",
      "pbxcollector_status_interval_seconds 15",
      "pbxcollector_site_received_bytes_total" + twelve + "} 123",
      "pbxcollector_site_received_bytes_total" + thirteen + "} 0",
      "pbxcollector_site_chunks_total" + twelve + "} 2",
      "pbxcollector_site_chunks_total" + thirteen + "} 0",
      "pbxcollector_site_last_data_timestamp_seconds" + twelve + "} 1797921601.500",
      "pbxcollector_site_last_data_timestamp_seconds" + thirteen + "} 0.000",
      "pbxcollector_site_connected" + twelve + "} 1",
      "pbxcollector_site_connected" + thirteen + "} 0",
      "pbxcollector_site_connected_since_timestamp_seconds" + twelve + "} 1797921601.500",
      "pbxcollector_site_connected_since_timestamp_seconds" + thirteen + "} 0.000",
      "pbxcollector_site_silent" + twelve + "} 0",
      "pbxcollector_site_silent" + thirteen + "} 0",
      "pbxcollector_site_silence_interval_seconds" + twelve + "} 1800",
      "pbxcollector_site_silence_interval_seconds" + thirteen + "} 0",
      "pbxcollector_site_files_finished_total" + twelve + "} 0",
      "pbxcollector_site_files_finished_total" + thirteen + "} 0",
      "pbxcollector_site_connections_opened_total" + twelve + "} 2",
      "pbxcollector_site_connections_opened_total" + thirteen + "} 0",
      "pbxcollector_site_connections_ended_total" + twelve + ",reason=\"closed\"} 0",
      "pbxcollector_site_connections_ended_total" + twelve + ",reason=\"reset\"} 0",
      "pbxcollector_site_connections_ended_total" + twelve + ",reason=\"replaced\"} 1",
      "pbxcollector_site_connections_ended_total" + twelve + ",reason=\"disconnected\"} 0",
      "pbxcollector_site_connections_ended_total" + thirteen + ",reason=\"closed\"} 0",
      "pbxcollector_site_connections_ended_total" + thirteen + ",reason=\"reset\"} 0",
      "pbxcollector_site_connections_ended_total" + thirteen + ",reason=\"replaced\"} 0",
      "pbxcollector_site_connections_ended_total" + thirteen + ",reason=\"disconnected\"} 0",
      "pbxcollector_site_info" + twelve + "} 1",
      "pbxcollector_site_info" + thirteen + "} 1",
      "pbxcollector_unknown_sender_datagrams_total 1",
      "pbxcollector_unknown_sender_datagrams_by_address_total{address=\"10.9.9.9\"} 1",
      "pbxcollector_refused_connections_total 0",
      "pbxcollector_write_failures_total 0",
      "pbxcollector_open_failures_total 0",
      "pbxcollector_rotations_total 0",
      "pbxcollector_udp_kernel_drops_total 0",
      "pbxcollector_finished_files_waiting 3",
  };
  EXPECT_EQ(Samples(text), expected);
  // What changes with each connection or file closes the text, in comments.
  EXPECT_TRUE(text.ends_with("\n# detail site_open_file" + twelve +
                             ",file=\"12_20261222064000000AB.ip\"}\n" + "# detail site_peer" +
                             twelve + ",peer=\"10.1.2.3:4002\"}\n"))
      << text;
  // Every family has its HELP and TYPE lines, right before its samples.
  EXPECT_NE(text.find("# HELP pbxcollector_site_received_bytes_total "), std::string::npos);
  // The sample follows its TYPE line with nothing between, as the text format groups a family's
  // lines.
  EXPECT_NE(text.find("\n# TYPE pbxcollector_site_received_bytes_total counter\n"
                      "pbxcollector_site_received_bytes_total{"),
            std::string::npos);
  EXPECT_NE(text.find("\n# TYPE pbxcollector_site_connected gauge\n"), std::string::npos);
  // Index 1 is the second sample, right after build_info. Only the `running` argument differs from
  // the text of a live service.
  EXPECT_EQ(Samples(StatusText(watch, kStart, 15, false, "1.2.1"))[1], "pbxcollector_running 0");
}

// Uses two watches over two tables, since the family must be absent for one and present for the
// other.
TEST(StatusFileFraming, EachSitesFramingShowsOnceASiteFramesOtherwiseThanInChunks) {
  testing::RecordingEventLog log;
  testing::RecordingUserInterface ui;
  Reporting reporting{log, ui, ""};
  TestClock clock;
  HealthSettings settings;
  SiteTable classic;
  testing::AddSite(classic, 12, "10.1.2.3", false);
  HealthWatch plain{reporting, clock, classic, settings};
  plain.Start();
  EXPECT_EQ(StatusText(plain, kStart, 15, true, "1.2.1").find("framing"), std::string::npos)
      << "settings without framing options give the file they always gave";

  // Site 12 brings its own framing and site 13 brings none. The default given to Start is chunk,
  // so 12 shows "line" and 13 shows "chunk": once one site differs, each site is listed, also one
  // that keeps the default.
  SiteTable table;
  SiteOptions line;
  line.framing = Framing::kLine;
  testing::AddSite(table, 12, "10.1.2.3", false, line);
  testing::AddSite(table, 13, "10.1.2.4", true);
  HealthWatch watch{reporting, clock, table, settings};
  watch.Start(SiteFraming{Framing::kChunk, false});
  const std::string text = StatusText(watch, kStart, 15, true, "1.2.1");
  EXPECT_NE(text.find("\n# TYPE pbxcollector_site_framing_info gauge\n"
                      "pbxcollector_site_framing_info{site=\"12\",address=\"10.1.2.3\","
                      "transport=\"tcp\",framing=\"line\",lowercase=\"0\"} 1\n"
                      "pbxcollector_site_framing_info{site=\"13\",address=\"10.1.2.4\","
                      "transport=\"udp\",framing=\"chunk\",lowercase=\"0\"} 1\n"),
            std::string::npos)
      << text;
}

// With an interval of 3, the first two ticks write nothing and the third starts a write. The same
// count then begins again for the second file.
TEST_F(StatusFileTest, IsWrittenAtEveryIntervalThroughATemporaryName) {
  const std::string path = (folder.Path() / "pbxcollector.prom").string();
  StatusFile file(io, reporting, watch, path, 3, "1.2.1");
  file.Tick();
  file.Tick();
  EXPECT_FALSE(std::filesystem::exists(path));
  file.Tick();
  // The outcome is waited for before the file is read, as the write may still be under way when
  // Tick returns.
  ASSERT_TRUE(RunUntil([&] { return file.Outcomes() == 1; }));
  // An exact comparison works because the test clock stands still between the write and this call
  // to Now.
  EXPECT_EQ(testing::ReadFile(path), StatusText(watch, watch.Now(), 3, true, "1.2.1"));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // A new figure to tell the second file from the first. Site 13 is the only UDP site and had 0
  // bytes, so "} 5" after its transport label can only come from this chunk.
  watch.ChunkReceived(13, 5);
  file.Tick();
  file.Tick();
  // After two of three ticks the file on disk is still the earlier one, although the watch already
  // knows the 5 bytes.
  EXPECT_EQ(testing::ReadFile(path).find("transport=\"udp\"} 5"), std::string::npos);
  file.Tick();
  ASSERT_TRUE(RunUntil([&] { return file.Outcomes() == 2; }));
  EXPECT_NE(testing::ReadFile(path).find("transport=\"udp\"} 5"), std::string::npos);

  // The last file is read straight after this call, without running the loop: Finish has to have
  // it on disk when it returns, with running at 0.
  file.Finish();
  EXPECT_NE(testing::ReadFile(path).find("\npbxcollector_running 0\n"), std::string::npos);
  // Writes that succeed leave no entry in the event log.
  EXPECT_TRUE(log.entries.empty());
}

// The sequence is fail, fail, succeed, fail, and it must give two entries: one for the first
// failure and one for the failure after the success.
TEST_F(StatusFileTest, AFailingWriteIsReportedOnceUntilOneSucceeds) {
  const std::filesystem::path missing = folder.Path() / "no-such-folder";
  StatusFile file(io, reporting, watch, (missing / "pbxcollector.prom").string(), 1, "1.2.1");
  // `outcomes` is the running total, which grows for failed writes as well as for successful ones.
  // An ASSERT in here leaves only this lambda, not the test.
  const auto write = [&](std::uint64_t outcomes) {
    file.Write();
    ASSERT_TRUE(RunUntil([&] { return file.Outcomes() == outcomes; }));
  };
  write(1);
  write(2);
  // The second failure in a row adds no entry.
  ASSERT_EQ(log.entries.size(), 1u);
  EXPECT_EQ(log.entries[0].type, 1);
  // With the system's reason, which the entry once lacked.
  const std::string reason = "Cannot write the status file: Can't create " +
                             (missing / "pbxcollector.prom.tmp").string() + ": " +
                             std::generic_category().message(ENOENT);
  EXPECT_NE(log.entries[0].message.find(reason), std::string::npos) << log.entries[0].message;
  EXPECT_NE(log.entries[0].message.find("Procedure: Status file"), std::string::npos)
      << log.entries[0].message;
  // With the folder in place the third write succeeds, and that makes the next failure worth an
  // entry again.
  std::filesystem::create_directory(missing);
  write(3);
  // Takes the folder away once more, so the fourth write fails for the same reason as the first
  // two and is still reported.
  std::filesystem::remove_all(missing);
  write(4);
  EXPECT_EQ(log.entries.size(), 2u);
}

TEST_F(StatusFileTest, WhatHasTheTemporaryNameIsReplacedNeverFollowed) {
  const std::filesystem::path path = folder.Path() / "pbxcollector.prom";
  const std::filesystem::path elsewhere = folder.Path() / "elsewhere.txt";
  testing::WriteFile(elsewhere, "keep");
  // If the link were followed, the status text would land in elsewhere.txt and "keep" would be
  // lost.
  std::filesystem::create_symlink(elsewhere, path.string() + ".tmp");
  // Called directly, without a StatusFile or the loop. It also has to leave the .tmp name free, or
  // the mkfifo below would fail because the name exists.
  WriteReplacing(path.string(), "status one\n");
  EXPECT_EQ(testing::ReadFile(elsewhere), "keep");
  EXPECT_EQ(testing::ReadFile(path), "status one\n");

  // A FIFO there would block an open for writing until someone reads it.
  ASSERT_EQ(::mkfifo((path.string() + ".tmp").c_str(), 0600), 0);
  // The FIFO has no reader, so a plain open for writing would hang the test here instead of
  // failing it.
  WriteReplacing(path.string(), "status two\n");
  EXPECT_EQ(testing::ReadFile(path), "status two\n");
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
}

// A file that a close left for the rotation shows, beside the site's open
// file, until the rotation or its finish; the text is then again as it was.
// It is a detail line, as each file's name would otherwise make a series.
TEST_F(StatusFileTest, AClosedFileThatWaitsForTheRotationShowsUntilItIsFinished) {
  // The label set is left open, so that the file label can follow.
  const std::string twelve = "{site=\"12\",address=\"10.1.2.3\",transport=\"tcp\"";
  const std::string waiting =
      "# detail site_waiting_file" + twelve + ",file=\"12_20261222064000000AB.ip\"}\n";
  // Uses the same moment at each call, so texts differ only by what the watch was told in between.
  const auto text = [&] { return StatusText(watch, kStart + 15, 15, true, "1.2.1"); };
  // Closes the file the fixture opened. A close alone doesn't make a file a waiting one; that
  // takes FileWaiting.
  watch.FileClosed(12);
  const std::string closed = text();
  EXPECT_EQ(closed.find("waiting_file"), std::string::npos) << "none waits yet";

  struct Case {
    const char* why;
    std::function<void()> finish;
  };
  // Two ways for a waiting file to go away. The finish names the file with .dat while it waited as
  // .ip, so the two names have to match apart from the ending.
  const Case cases[] = {
      {"the rotation", [&] { watch.Rotated(); }},
      {"its finish", [&] { watch.FileFinished("12_20261222064000000AB.dat"); }},
  };
  for (const Case& c : cases) {
    // Puts the file back into waiting for each case, as the case before has just cleared it.
    watch.FileWaiting(12, "12_20261222064000000AB.ip");
    const std::string shown = text();
    EXPECT_NE(shown.find(waiting), std::string::npos) << c.why << "\n" << shown;
    EXPECT_TRUE(testing::PromtoolAccepts(shown)) << c.why;
    // A finish must clear only the file it names: FF here, while AB goes on waiting.
    watch.FileFinished("12_20261222064000000FF.dat");  // another file of the site
    EXPECT_NE(text().find(waiting), std::string::npos) << c.why << ": another file's finish";
    c.finish();
    EXPECT_EQ(text().find("waiting_file"), std::string::npos) << c.why;
  }
  // A site can have a file that waits and a newer open one. The open file's line comes first and
  // the waiting one directly after it.
  watch.FileWaiting(12, "12_20261222064000000AB.ip");
  watch.FileOpened(12, "12_20261222064001000AC.ip");
  EXPECT_NE(text().find("# detail site_open_file" + twelve +
                        ",file=\"12_20261222064001000AC.ip\"}\n" + waiting),
            std::string::npos)
      << "the site's new file and the waiting one, each on its line";
}

TEST_F(StatusFileTest, PromtoolAcceptsIt) {
  EXPECT_TRUE(testing::PromtoolAccepts(StatusText(watch, kStart + 15, 15, true, "1.2.1")));
}

// The series of a status text: each sample's name and labels, without value.
std::set<std::string> Series(const std::string& text) {
  std::set<std::string> series;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    // Text that doesn't end in a newline is read to its end: find then gives npos, and start is
    // set to the size so that the loop stops.
    start = end == std::string::npos ? text.size() : end + 1;
    // Skips comment lines, and with them the detail lines, just as a scraper does. The value is
    // cut off at the last space because a label's value may itself hold spaces.
    if (!line.empty() && !line.starts_with("#"))
      series.insert(line.substr(0, line.rfind(' ')));
  }
  return series;
}

// A TCP site that connects a thousand times, each time from a new port to a
// new file, and a dial-out site whose every attempt fails for a reason of its
// own: the series a scraper sees stay those of the first ten rounds, and
// --status still reads the latest connection, file and reason.
TEST(StatusFileSeries, AThousandConnectionsOfOneSiteMakeNoNewSeries) {
  testing::RecordingEventLog log;
  testing::RecordingUserInterface ui;
  Reporting reporting{log, ui, ""};
  TestClock clock;
  HealthSettings settings;
  SiteTable table;
  testing::AddSite(table, 12, "10.1.2.3", false);
  SiteOptions dial;
  // Setting `dial` makes site 21 the dial-out site.
  dial.dial = 1752;
  testing::AddSite(table, 21, "10.1.2.6", false, dial);
  HealthWatch watch{reporting, clock, table, settings};
  clock.unix = kStart;
  watch.Start();

  constexpr int kConnections = 1000;
  std::set<std::string> afterTen;
  std::set<std::string> seen;
  std::string text;
  for (int i = 1; i <= kConnections; ++i) {
    clock.unix = kStart + i;
    // Adding to 100000 keeps the number at six digits: round 1 gives 100001 and round 1000 gives
    // 101000, the number in the file name expected at the end.
    const std::string file = "12_2026122206" + std::to_string(100000 + i) + "AB.ip";
    watch.Connected(12, "10.1.2.3:" + std::to_string(40000 + i));
    watch.ChunkReceived(12, 100);
    watch.FileOpened(12, file);
    watch.DialAttempt(21);
    watch.DialFailed(21, "connect: attempt " + std::to_string(i) + " refused", 1);
    // Taken while the round's connection and file are still open, so that the peer and the open
    // file are in the text.
    text = StatusText(watch, clock.unix, 15, true, "1.2.1");
    const std::set<std::string> now = Series(text);
    // Collects the series of each round. A series that showed in one round and vanished in the
    // next would be missed by comparing only round 10 with round 1000.
    seen.insert(now.begin(), now.end());
    if (i == 10)
      afterTen = now;
    // Odd rounds end in a reset and even ones in a close, so both reasons have occurred well
    // before the tenth text is taken.
    watch.ConnectionLost(12, i % 2 == 0 ? ConnectionEnd::kClosed : ConnectionEnd::kReset);
    watch.FileClosed(12);
    // Replaces the three characters of ".ip" with ".dat", the name under which a finished file is
    // reported.
    watch.FileFinished(file.substr(0, file.size() - 3) + ".dat");
  }
  // Guards the comparisons below, which two empty sets would pass.
  ASSERT_FALSE(afterTen.empty());
  EXPECT_EQ(Series(text).size(), afterTen.size());
  EXPECT_EQ(seen, afterTen) << "a series came and went with a connection, a file or a reason";
  EXPECT_NE(text.find("pbxcollector_site_connections_opened_total{site=\"12\",address=\"10.1.2.3\","
                      "transport=\"tcp\"} 1000\n"),
            std::string::npos);
  EXPECT_TRUE(testing::PromtoolAccepts(text));

  // `text` is from round 1000, before its connection was reported lost, so the peer is port 40000
  // + 1000 = 41000 and the last failure is that of attempt 1000.
  const auto snapshot = ParseStatus(text);
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->sites.size(), 2u);
  EXPECT_EQ(snapshot->sites[0].peer, "10.1.2.3:41000");
  EXPECT_EQ(snapshot->sites[0].openFile, "12_2026122206101000AB.ip");
  ASSERT_TRUE(snapshot->sites[1].dial);
  EXPECT_EQ(snapshot->sites[1].dial->lastFailure, "connect: attempt 1000 refused");
}

// A forwarder's figures, changed by the test between two writes.
class FixedForward final : public ForwardStatusSource {
 public:
  // Returns a copy of the public field as it is at the call, so a change made by the test shows in
  // the next text.
  ForwardStatus Figures() const noexcept override { return figures; }
  ForwardStatus figures;
};

TEST_F(StatusFileTest, ShowsTheForwarderOnlyWithOneAndPromtoolAcceptsIt) {
  // In order: messages, bytes, lag in bytes, lag in seconds, connected, failures. Each value is
  // different, so a mix-up of two of them would show.
  const ForwardStatus forward{1234, 567890, 4096, 17, true, 3};
  const std::string text = StatusText(watch, kStart + 15, 15, true, "1.2.1", &forward);
  const std::vector<std::string> samples = Samples(text);
  const std::vector<std::string> expected{
      "pbxcollector_forward_published_messages_total 1234",
      "pbxcollector_forward_published_bytes_total 567890",
      "pbxcollector_forward_lag_bytes 4096",
      "pbxcollector_forward_lag_seconds 17",
      "pbxcollector_forward_connected 1",
      "pbxcollector_forward_failures_total 3",
  };
  // The iterators below step back by expected.size(), which would be undefined with fewer samples
  // than that.
  ASSERT_GE(samples.size(), expected.size());
  // After every figure of the health watch, which stay as they are.
  const std::vector<std::string> without =
      Samples(StatusText(watch, kStart + 15, 15, true, "1.2.1"));
  // Adding a forwarder only appends its six samples; all that comes before them equals the text
  // without one.
  EXPECT_EQ(std::vector<std::string>(samples.begin(), samples.end() - expected.size()), without);
  EXPECT_EQ(std::vector<std::string>(samples.end() - expected.size(), samples.end()), expected);
  EXPECT_EQ(StatusText(watch, kStart + 15, 15, true, "1.2.1").find("forward"), std::string::npos);
  // The names lack the common prefix, which is put before them in the loop. Totals are counters,
  // while the lags and the connected state can fall and are gauges.
  for (const auto& [name, type] : {std::pair{"forward_published_messages_total", "counter"},
                                   {"forward_published_bytes_total", "counter"},
                                   {"forward_lag_bytes", "gauge"},
                                   {"forward_lag_seconds", "gauge"},
                                   {"forward_connected", "gauge"},
                                   {"forward_failures_total", "counter"}}) {
    const std::string family = std::string("pbxcollector_") + name;
    EXPECT_NE(text.find("# HELP " + family + " "), std::string::npos) << family;
    // These samples carry no labels, so the bare name and a space come right after the TYPE line.
    EXPECT_NE(text.find("\n# TYPE " + family + " " + type + "\n" + family + " "), std::string::npos)
        << family;
  }

  EXPECT_TRUE(testing::PromtoolAccepts(text));
}

TEST_F(StatusFileTest, EachWriteTakesTheForwardersFiguresOfItsTime) {
  const std::string path = (folder.Path() / "pbxcollector.prom").string();
  // Declared before the StatusFile that gets its address, and so destroyed after it.
  FixedForward forward;
  // Only the lag is set; the connected 0 expected in the first file is the default.
  forward.figures.lagBytes = 100;
  StatusFile file(io, reporting, watch, path, 1, "1.2.1", &forward);
  file.Write();
  ASSERT_TRUE(RunUntil([&] { return file.Outcomes() == 1; }));
  EXPECT_NE(testing::ReadFile(path).find("\npbxcollector_forward_lag_bytes 100\n"),
            std::string::npos);
  EXPECT_NE(testing::ReadFile(path).find("\npbxcollector_forward_connected 0\n"),
            std::string::npos);
  // Changed without another Write, so the new figures in the last file show that Finish asks the
  // source again and doesn't reuse those of the first write.
  forward.figures = ForwardStatus{9, 900, 0, 0, true, 1};
  file.Finish();
  const std::string last = testing::ReadFile(path);
  EXPECT_NE(last.find("\npbxcollector_running 0\n"), std::string::npos);
  EXPECT_NE(last.find("\npbxcollector_forward_published_messages_total 9\n"), std::string::npos);
  EXPECT_NE(last.find("\npbxcollector_forward_lag_bytes 0\n"), std::string::npos);
  EXPECT_NE(last.find("\npbxcollector_forward_connected 1\n"), std::string::npos);
}

// With no setting the file has its standard name in the given folder. A relative path is taken
// from that folder and an absolute one stands as it is.
TEST(StatusFilePath, FollowsTheSetting) {
  EXPECT_EQ(StatusFilePath(std::nullopt, "/opt/pbx"), "/opt/pbx/pbxcollector.prom");
  EXPECT_EQ(StatusFilePath(std::string(""), "/opt/pbx"), std::nullopt);
  EXPECT_EQ(StatusFilePath(std::string("status/pbx.prom"), "/opt/pbx"), "/opt/pbx/status/pbx.prom");
  EXPECT_EQ(StatusFilePath(std::string("/var/lib/prometheus/node-exporter/pbx.prom"), "/opt/pbx"),
            "/var/lib/prometheus/node-exporter/pbx.prom");
}

}  // namespace
}  // namespace pbx
