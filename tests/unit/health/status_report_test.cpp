/*
 * Checks the two halves of --status: ParseStatus, which turns the text of a status file into a
 * snapshot, and JudgeStatus, which turns a snapshot into a report and an exit status. Most texts
 * come from a real HealthWatch through StatusText, so writer and reader are tested against each
 * other; a few are written by hand for input that is foreign or damaged. The expected exit status
 * is 0 for a healthy service, 1 for a silent site, and 3 when there is no fresh status from a
 * running service.
 */
#include "health/status_report.hpp"

#include <gtest/gtest.h>

#include <string>

#include "config/health_settings.hpp"
#include "core/reporting.hpp"
#include "health/health_watch.hpp"
#include "health/status_file.hpp"
#include "health_test_support.hpp"
#include "support/recording_event_log.hpp"

namespace pbx {
namespace {

// 2026-12-22 06:40:00 UTC, which is the start time printed in the reports.
constexpr double kStart = 1797921600;

// Three sites for three states: 12 is a TCP site with a connection, data and an open file, 13 is a
// UDP site with a silence interval of 60 s, and 14 has never connected.
class StatusReportTest : public testing::WatchFixture {
 protected:
  StatusReportTest() {
    testing::AddSite(table, 12, "10.1.2.3", false);
    testing::AddSite(table, 13, "10.1.2.4", true, SiteOptions{60});
    testing::AddSite(table, 14, "10.1.2.5", false);
    watch.Start();
    clock.unix = kStart + 10;
    watch.Connected(12, "10.1.2.3:4001");
    watch.ChunkReceived(12, 1234);
    watch.FileOpened(12, "12_20261222064010000AB.ip");
  }
  // Sets the clock and ticks the watch before the text is made, so the state of the watch belongs
  // to the same moment as the time in the text.
  std::string File(double at, bool running = true) {
    clock.unix = at;
    watch.Tick();
    return StatusText(watch, at, 15, running, "1.2.1");
  }
  // `now` is separate from the time in the text, and the difference between them is the file's
  // age.
  StatusVerdict Judge(const std::string& text, double now) {
    return JudgeStatus(ParseStatus(text), true, "/opt/pbx/pbxcollector.prom", now);
  }
};

TEST_F(StatusReportTest, ReadsBackWhatTheStatusFileHolds) {
  const auto snapshot = ParseStatus(File(kStart + 30));
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->version, "1.2.1");
  EXPECT_TRUE(snapshot->running);
  EXPECT_EQ(snapshot->startTime, kStart);
  EXPECT_EQ(snapshot->statusTime, kStart + 30);
  EXPECT_EQ(snapshot->interval, 15);
  ASSERT_EQ(snapshot->sites.size(), 3u);
  const StatusSite& twelve = snapshot->sites[0];
  EXPECT_EQ(twelve.site, "12");
  EXPECT_EQ(twelve.address, "10.1.2.3");
  EXPECT_EQ(twelve.transport, "tcp");
  EXPECT_TRUE(twelve.connected);
  EXPECT_EQ(twelve.connectedSince, kStart + 10);
  EXPECT_EQ(twelve.lastData, kStart + 10);
  EXPECT_EQ(twelve.bytes, 1234u);
  EXPECT_EQ(twelve.openFile, "12_20261222064010000AB.ip");
  EXPECT_EQ(snapshot->sites[1].transport, "udp");
  EXPECT_FALSE(snapshot->sites[1].silent);
  // A time of 0 stands for no data yet, which the report prints as "never".
  EXPECT_EQ(snapshot->sites[2].lastData, 0);
}

TEST_F(StatusReportTest, AHealthyServiceExitsZeroWithATableOfItsSites) {
  // Data for site 13 at 150 s is 40 s old when the file is written at 190 s, inside its 60 s.
  // Without it the site would be silent and the exit status 1.
  clock.unix = kStart + 150;
  watch.ChunkReceived(13, 5);
  const StatusVerdict verdict = Judge(File(kStart + 190), kStart + 195);
  EXPECT_EQ(verdict.exitStatus, 0) << verdict.text;
  // Ages count up to the time of judging, 195 s, not to the time of the file: 195 - 150 = 45 s for
  // site 13, and 195 - 10 = 185 s, shown as 3 min, for site 12.
  EXPECT_EQ(verdict.text,
            "pbxcollector 1.2.1, started 2026-12-22 06:40:00 UTC; status written 2026-12-22 "
            "06:43:10 UTC (every 15 s).\n"
            "\n"
            "SITE  ADDRESS   TRANSPORT  STATE                               LAST DATA  BYTES  "
            "OPEN FILE\n"
            "12    10.1.2.3  tcp        connected 3 min from 10.1.2.3:4001  3 min ago  1234   "
            "12_20261222064010000AB.ip\n"
            "13    10.1.2.4  udp        receiving                           45 s ago   5      -\n"
            "14    10.1.2.5  tcp        not connected                       never      0      -\n"
            "\n"
            "The service is running; no site is silent.\n");
}

TEST_F(StatusReportTest, AFileThatWaitsForTheRotationHasAColumnAndASentence) {
  clock.unix = kStart + 150;
  watch.ChunkReceived(13, 5);
  // The connection ends, its file closes, and the file is then reported as waiting. The same name
  // thereby moves from the open to the waiting field.
  watch.ConnectionLost(12, ConnectionEnd::kClosed);
  watch.FileClosed(12);
  watch.FileWaiting(12, "12_20261222064010000AB.ip");
  const std::string file = File(kStart + 190);
  const auto snapshot = ParseStatus(file);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->sites[0].waitingFile, "12_20261222064010000AB.ip");
  EXPECT_EQ(snapshot->sites[0].openFile, "");
  const StatusVerdict verdict = Judge(file, kStart + 195);
  // A waiting file gets a sentence in the report but doesn't change the exit status.
  EXPECT_EQ(verdict.exitStatus, 0) << verdict.text;
  EXPECT_EQ(verdict.text,
            "pbxcollector 1.2.1, started 2026-12-22 06:40:00 UTC; status written 2026-12-22 "
            "06:43:10 UTC (every 15 s).\n"
            "\n"
            "SITE  ADDRESS   TRANSPORT  STATE          LAST DATA  BYTES  OPEN FILE  WAITING FILE\n"
            "12    10.1.2.3  tcp        not connected  3 min ago  1234   -          "
            "12_20261222064010000AB.ip\n"
            "13    10.1.2.4  udp        receiving      45 s ago   5      -          -\n"
            "14    10.1.2.5  tcp        not connected  never      0      -          -\n"
            "\n"
            "1 site has a closed file that waits, unfinished (.ip), for the next rotation; a "
            "pickup job takes only .dat files (finish_on_close=1 finishes them at the close).\n"
            "The service is running; no site is silent.\n");
}

TEST_F(StatusReportTest, ASilentSiteComesFirstAndExitsOne) {
  // Site 13 had no data at all, so its silence counts from the start: 61 s is past the 60 s
  // allowed. The file is only 1 s old, which keeps the stale check out of it.
  const StatusVerdict verdict = Judge(File(kStart + 61), kStart + 62);
  EXPECT_EQ(verdict.exitStatus, 1);
  // OPEN FILE ends the header, so the row of site 13 comes directly after it, ahead of site 12.
  EXPECT_NE(verdict.text.find("OPEN FILE\n13    10.1.2.4  udp        SILENT  "), std::string::npos)
      << verdict.text;
  EXPECT_NE(verdict.text.find("1 site is silent"), std::string::npos);
}

TEST_F(StatusReportTest, NoFreshStatusExitsThree) {
  const std::string file = File(kStart + 30);
  // Three intervals old is still fresh; a moment more is not.
  EXPECT_EQ(Judge(file, kStart + 30 + 45).exitStatus, 0);
  // 3 x 15 s = 45 s is the limit. The file is from 30 s, so judging at 75 s still passes and at 76
  // s doesn't.
  const StatusVerdict stale = Judge(file, kStart + 30 + 46);
  EXPECT_EQ(stale.exitStatus, 3);
  EXPECT_NE(stale.text.find("The status file is 46 s old, more than three intervals: the service "
                            "is not running or is stuck."),
            std::string::npos)
      << stale.text;

  // This file is only 1 s old, but it says that the service stopped, and that alone gives 3.
  const StatusVerdict stopped = Judge(File(kStart + 30, false), kStart + 31);
  EXPECT_EQ(stopped.exitStatus, 3);
  EXPECT_NE(stopped.text.find("The service stopped at 2026-12-22 06:40:30 UTC"), std::string::npos);

  // The false says that there is no file, which gets a message of its own with the path that was
  // looked at.
  const StatusVerdict missing = JudgeStatus(std::nullopt, false, "/opt/pbx/x.prom", kStart);
  EXPECT_EQ(missing.exitStatus, 3);
  EXPECT_EQ(missing.text.substr(0, 32), "No status file at /opt/pbx/x.pro");

  // A snapshot needs both the status time and the interval. The last two texts each have only one
  // of them, so they count as no status, like the empty and the foreign text.
  for (const char* text : {"", "hello\n", "pbxcollector_status_time_seconds 5\n",
                           "# only a comment\npbxcollector_status_interval_seconds 15\n"}) {
    EXPECT_EQ(ParseStatus(text), std::nullopt) << text;
    EXPECT_EQ(Judge(text, kStart).exitStatus, 3) << text;
  }
}

TEST(ParseStatus, ReadsEscapedLabelsAndSkipsWhatItDoesNotKnow) {
  // One line ends in CR LF, one belongs to another program, and one has a label that never closes.
  // The last two are skipped without spoiling the rest. The two good samples carry the same labels
  // and so fill one site entry.
  const auto snapshot = ParseStatus(
      "pbxcollector_status_time_seconds 100\r\n"
      "pbxcollector_status_interval_seconds 15\n"
      "other_metric{site=\"1\"} 5\n"
      "pbxcollector_site_received_bytes_total{site=\"a\\\"b\",address=\"x\\\\y\","
      "transport=\"tcp\"} 77\n"
      "pbxcollector_site_received_bytes_total{site=\"broken} 1\n"
      "pbxcollector_site_silent{site=\"a\\\"b\",address=\"x\\\\y\",transport=\"tcp\"} 1\n");
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->sites.size(), 1u);
  // The file holds a backslash before the quote and a doubled backslash in the address; reading
  // undoes both.
  EXPECT_EQ(snapshot->sites[0].site, "a\"b");
  EXPECT_EQ(snapshot->sites[0].address, "x\\y");
  EXPECT_EQ(snapshot->sites[0].bytes, 77u);
  EXPECT_TRUE(snapshot->sites[0].silent);
}

}  // namespace
}  // namespace pbx
