/*
 * Drives the health watch by calling its hooks directly, with no sockets or files, and checks its
 * counters and log entries to the exact second. Hooks change the rows and service counters at
 * once; silence and dropped datagrams are reported from a tick, while a site's return and piling
 * finished files are reported by the hook itself. Time passes only when a test sets the clock, so
 * the limits are tested one second short and then exactly on them. The last two tests check the
 * address counter and the time texts on their own.
 */
#include "health/health_watch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/health_settings.hpp"
#include "core/reporting.hpp"
#include "health_test_support.hpp"
#include "support/recording_event_log.hpp"

namespace pbx {
namespace {

using testing::LoggedEntry;

// Equals the time a fresh TestClock shows, so StartWith can start the watch without setting the
// clock and all later offsets count from that start.
constexpr double kStart = 1797921600;  // 2026-12-22 06:40:00 UTC

// Adds three sites with distinct numbers to the shared watch, plus helpers that set the clock
// before they call it. Times are absolute offsets from the start, not steps from the previous
// call.
class HealthWatchTest : public testing::WatchFixture {
 protected:
  // Site 12 (TCP) and 13 (UDP) under the service-wide interval, 14 with its own.
  void StartWith(std::int32_t silenceInterval, SiteOptions options14 = {}) {
    settings.silenceInterval = silenceInterval;
    // The entries go into the table before Start, which makes one row of each; a table changed
    // later reaches the watch through ApplySites.
    testing::AddSite(table, 12, "10.1.2.3", false);
    testing::AddSite(table, 13, "10.1.2.4", true);
    testing::AddSite(table, 14, "10.1.2.5", false, options14);
    watch.Start();
  }
  // The clock moved on to `seconds` after the start, then one tick.
  void TickAt(double seconds) {
    clock.unix = kStart + seconds;
    watch.Tick();
  }
  // Does not tick, so any log entry that follows it comes from the chunk hook alone.
  void ChunkAt(double seconds, std::int32_t site, std::size_t bytes = 10) {
    clock.unix = kStart + seconds;
    watch.ChunkReceived(site, bytes);
  }
  // The first match is enough because no two entries here share a number. An unknown number
  // throws, so a mistyped one ends the test instead of comparing against some other row.
  const SiteCounters& Site(std::int16_t number) const {
    for (const auto& site : watch.Sites()) {
      if (site.number == number)
        return site;
    }
    throw std::logic_error("no such site");
  }
  std::uint64_t Ended(std::int16_t number, ConnectionEnd how) const {
    return Site(number).ended[static_cast<std::size_t>(how)];
  }
};

TEST_F(HealthWatchTest, WarnsOnceWhenASiteThatNeverSentReachesItsIntervalFromTheStart) {
  StartWith(0, SiteOptions{60});
  TickAt(59);
  EXPECT_TRUE(log.entries.empty());
  // The interval is reached at exactly 60 s, not after it. The ticks at 61 and 3000 find the site
  // already marked silent and must add nothing.
  TickAt(60);
  TickAt(61);
  TickAt(3000);
  ASSERT_EQ(log.entries.size(), 1u);
  EXPECT_EQ(log.entries[0],
            (LoggedEntry{2, 120,
                         "Site 14 (10.1.2.5) is silent: it has sent nothing since the service "
                         "started at 2026-12-22 06:40:00 UTC (1 min; its silence interval is "
                         "60 s)."}));
  EXPECT_EQ(log.entries[0].site, 14);
  EXPECT_TRUE(Site(14).silent);
  EXPECT_FALSE(Site(12).silent);  // the service-wide interval is 0: off
}

TEST_F(HealthWatchTest, SaysOnceThatTheSiteResumedAndHowLongItWasSilentThenWatchesAgain) {
  StartWith(0, SiteOptions{60});
  ChunkAt(10, 14);
  TickAt(69);
  EXPECT_TRUE(log.entries.empty());
  // The interval runs from the last data, not from the start: sent at 10, silent at 10 + 60 = 70.
  TickAt(70);
  ASSERT_EQ(log.entries.size(), 1u);
  EXPECT_EQ(log.entries[0].message,
            "Site 14 (10.1.2.5) is silent: it has sent nothing since 2026-12-22 06:40:10 UTC "
            "(1 min; its silence interval is 60 s).");
  // The span counts from the last data at 10, so 7210 - 10 = 7200 s gives "2 h"; counted from the
  // warning at 70 it would be 1 h 59 min. The second chunk finds the site no longer silent and
  // logs nothing.
  ChunkAt(7210, 14);
  ChunkAt(7211, 14);
  ASSERT_EQ(log.entries.size(), 2u);
  EXPECT_EQ(log.entries[1],
            (LoggedEntry{4, 121,
                         "Site 14 (10.1.2.5) sends again after 2 h of silence (last data "
                         "2026-12-22 06:40:10 UTC)."}));
  EXPECT_EQ(log.entries[1].site, 14);
  EXPECT_FALSE(Site(14).silent);
  TickAt(7270);
  EXPECT_EQ(log.entries.size(), 2u);
  // The last chunk came at 7211, so the next warning is due at 7271 and the tick at 7270 is still
  // one second early.
  TickAt(7271);
  ASSERT_EQ(log.entries.size(), 3u);
  EXPECT_EQ(log.entries[2].type, 2);
}

TEST_F(HealthWatchTest, TheServiceWideIntervalHoldsWhereASiteHasNoneAndZeroTurnsASiteOff) {
  StartWith(30, SiteOptions{0});
  ChunkAt(20, 12);
  TickAt(30);
  // Site 13 never sent: silent from the start; 12 sent at 20; 14 is off.
  ASSERT_EQ(log.entries.size(), 1u);
  EXPECT_EQ(log.entries[0].message.substr(0, 27), "Site 13 (10.1.2.4, udp) is ");
  // Site 12 sent at 20, so the service-wide 30 s end at 50; at the earlier tick it had been quiet
  // for only 10 s.
  TickAt(50);
  ASSERT_EQ(log.entries.size(), 2u);
  EXPECT_EQ(log.entries[1].message.substr(0, 18), "Site 12 (10.1.2.3)");
  TickAt(100000);
  EXPECT_EQ(log.entries.size(), 2u);
  EXPECT_FALSE(Site(14).silent);
  EXPECT_TRUE(watch.WatchesSilence());
}

TEST_F(HealthWatchTest, NoIntervalAnywhereWatchesNothing) {
  StartWith(0);
  TickAt(1e6);
  EXPECT_TRUE(log.entries.empty());
  EXPECT_FALSE(watch.WatchesSilence());
}

TEST_F(HealthWatchTest, CountsAScriptedSequenceOfConnectionsAndChunks) {
  StartWith(0);
  clock.unix = kStart + 5;
  watch.Connected(12, "10.1.2.3:4001");
  ChunkAt(6, 12, 100);
  ChunkAt(7, 12, 23);
  EXPECT_TRUE(Site(12).connected);
  EXPECT_EQ(Site(12).peer, "10.1.2.3:4001");
  EXPECT_EQ(Site(12).connectedSince, kStart + 5);

  // The site connects again while connected: the first is replaced.
  clock.unix = kStart + 8;
  watch.Connected(12, "10.1.2.3:4002");
  EXPECT_EQ(Site(12).connectedSince, kStart + 8);
  watch.ConnectionLost(12, ConnectionEnd::kReset);
  // A loss without a connection changes nothing.
  watch.ConnectionLost(12, ConnectionEnd::kClosed);
  // Connects again so that each way of ending occurs once: 4001 replaced, 4002 reset, 4003 closed,
  // 4004 disconnected. The four ends together match the four accepted connections.
  watch.Connected(12, "10.1.2.3:4003");
  watch.ConnectionLost(12, ConnectionEnd::kClosed);
  watch.Connected(12, "10.1.2.3:4004");
  watch.Connected(14, "10.1.2.5:5000");
  watch.AllDisconnected();
  ChunkAt(9, 13, 7);
  // Chunks and connections of numbers without a site are not counted anywhere.
  ChunkAt(9, 99, 1000);
  watch.Connected(99, "10.9.9.9:1");

  const SiteCounters& twelve = Site(12);
  EXPECT_EQ(twelve.bytes, 123u);
  EXPECT_EQ(twelve.chunks, 2u);
  EXPECT_EQ(twelve.lastData, kStart + 7);
  EXPECT_EQ(twelve.accepted, 4u);
  EXPECT_EQ(Ended(12, ConnectionEnd::kReplaced), 1u);
  EXPECT_EQ(Ended(12, ConnectionEnd::kReset), 1u);
  // Would be 2 if the loss reported while nothing was connected had been counted.
  EXPECT_EQ(Ended(12, ConnectionEnd::kClosed), 1u);
  EXPECT_EQ(Ended(12, ConnectionEnd::kDisconnected), 1u);
  EXPECT_FALSE(twelve.connected);
  EXPECT_EQ(twelve.peer, "");
  EXPECT_EQ(Ended(14, ConnectionEnd::kDisconnected), 1u);
  EXPECT_EQ(Site(13).bytes, 7u);
  EXPECT_EQ(Site(13).accepted, 0u);
}

TEST_F(HealthWatchTest, FollowsFilesAndServiceWideFailures) {
  StartWith(0);
  watch.FileOpened(12, "12_20261222064000000AB.ip");
  watch.FileOpened(13, "13_20261222064000000AC.ip");
  watch.FileClosed(13);
  // Finishing a file does not clear the open file's name; only site 13, which had a FileClosed,
  // shows none below. The finished file is credited by the number that begins its name, so
  // "notes.dat" and the unknown number 99 reach no row.
  watch.FileFinished("12_20261222064000000AB.dat");
  watch.FileFinished("13_20261222064000000AC.dat");
  watch.FileFinished("13_20261222064001000AD.dat");
  watch.FileFinished("notes.dat");
  watch.FileFinished("99_20261222064000000AB.dat");
  watch.UnknownSender("10.9.9.9");
  watch.UnknownSender("10.9.9.9");
  watch.RefusedConnection("10.9.9.8");
  watch.OpenFailed(12);
  watch.WriteFailed(12);
  watch.WriteFailed(13);
  watch.Rotated();
  watch.FinishedFilesWaiting(42);

  EXPECT_EQ(Site(12).openFile, "12_20261222064000000AB.ip");
  EXPECT_EQ(Site(13).openFile, "");
  EXPECT_EQ(Site(12).filesFinished, 1u);
  EXPECT_EQ(Site(13).filesFinished, 2u);
  const ServiceCounters& service = watch.Service();
  EXPECT_EQ(service.startTime, kStart);
  EXPECT_EQ(service.unknownSenderDatagrams, 2u);
  EXPECT_EQ(service.refusedConnections, 1u);
  EXPECT_EQ(service.openFailures, 1u);
  EXPECT_EQ(service.writeFailures, 2u);
  EXPECT_EQ(service.rotations, 1u);
  EXPECT_EQ(service.finishedFilesWaiting, 42u);
}

TEST_F(HealthWatchTest, WarnsOfPilingFinishedFilesOnlyWhenAskedAndAtMostDaily) {
  StartWith(0);
  // Must not start the daily limit either, or the warning 100 s later would be held back.
  watch.FinishedFilesWaiting(1000000);
  EXPECT_TRUE(log.entries.empty()) << "off by default";

  // Set after Start and still effective, since the watch reads the settings when the hook is
  // called. A count equal to the limit is no warning; 10001 is the first above it.
  settings.finishedFilesWarning = 10000;
  clock.unix = kStart + 100;
  watch.FinishedFilesWaiting(10000);
  EXPECT_TRUE(log.entries.empty());
  watch.FinishedFilesWaiting(10001);
  ASSERT_EQ(log.entries.size(), 1u);
  EXPECT_EQ(log.entries[0].type, 2);
  EXPECT_EQ(log.entries[0].id, 152);
  EXPECT_EQ(log.entries[0].site, std::nullopt);
  EXPECT_EQ(log.entries[0].message.substr(0, 73),
            "The data folder holds 10001 finished files, more than finished_files_warn");
  clock.unix = kStart + 100 + 86399;
  watch.FinishedFilesWaiting(20000);
  EXPECT_EQ(log.entries.size(), 1u);
  clock.unix = kStart + 100 + 86400;
  watch.FinishedFilesWaiting(20000);
  EXPECT_EQ(log.entries.size(), 2u);
  // The counter follows each call, also when the warning is held back.
  EXPECT_EQ(watch.Service().finishedFilesWaiting, 20000u);
}

TEST_F(HealthWatchTest, ReportsDatagramsTheSystemDroppedAtMostOnceAMinute) {
  StartWith(0);
  TickAt(1);
  EXPECT_TRUE(log.entries.empty());
  watch.UdpSystemDrops(5);
  TickAt(2);
  ASSERT_EQ(log.entries.size(), 1u);
  EXPECT_EQ(log.entries[0],
            (LoggedEntry{2, 142,
                         "The system dropped 5 UDP datagrams since the start (5 in all): the UDP "
                         "socket's receive buffer was full, and what they held is lost."}));
  // The hook takes the running total, not an increment: 8 after 5 is reported as 3 new drops. The
  // last entry was written at 2, so 61 is 59 s later and too early, and 62 is allowed.
  watch.UdpSystemDrops(8);
  TickAt(61);
  EXPECT_EQ(log.entries.size(), 1u);
  TickAt(62);
  ASSERT_EQ(log.entries.size(), 2u);
  EXPECT_EQ(log.entries[1].message.substr(0, 81),
            "The system dropped 3 UDP datagrams since 2026-12-22 06:40:02 UTC (8 in all): the ");
  TickAt(500);
  EXPECT_EQ(log.entries.size(), 2u) << "no rise, no entry";
  EXPECT_EQ(watch.Service().udpKernelDrops, 8u);
}

TEST(AddressCounts, KeepTheFirstAddressesAndTellTheTopOnes) {
  AddressCounts counts;
  for (int i = 0; i < 3; ++i)
    counts.Count("10.0.0.3");
  counts.Count("10.0.0.1");
  counts.Count("10.0.0.2");
  counts.Count("10.0.0.2");
  counts.Count("10.0.0.0");
  using Top = std::vector<std::pair<std::string, std::uint64_t>>;
  EXPECT_EQ(counts.Top(3), (Top{{"10.0.0.3", 3}, {"10.0.0.2", 2}, {"10.0.0.0", 1}}));

  AddressCounts flood;
  for (std::size_t i = 0; i < AddressCounts::kTrackedAddresses + 50; ++i)
    flood.Count("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  flood.Count("10.1.0.0");
  EXPECT_EQ(flood.Top(5000).size(), AddressCounts::kTrackedAddresses);
  EXPECT_EQ(flood.Top(1), (Top{{"10.1.0.0", 2}}));
}

TEST(HealthTexts, TellTimesAndSpans) {
  // Fractions are cut, not rounded. Spans are cut as well, so 3599 s is 59 min, a negative span
  // becomes 0 s, and the 59 s after 2 d 4 h are dropped.
  EXPECT_EQ(UtcText(kStart + 0.9), "2026-12-22 06:40:00 UTC");
  EXPECT_EQ(UtcText(0), "1970-01-01 00:00:00 UTC");
  EXPECT_EQ(SpanText(-3), "0 s");
  EXPECT_EQ(SpanText(59.9), "59 s");
  EXPECT_EQ(SpanText(60), "1 min");
  EXPECT_EQ(SpanText(3599), "59 min");
  EXPECT_EQ(SpanText(3600), "1 h");
  EXPECT_EQ(SpanText(3 * 3600 + 5 * 60), "3 h 5 min");
  EXPECT_EQ(SpanText(2 * 86400 + 4 * 3600 + 59), "2 d 4 h");
}

}  // namespace
}  // namespace pbx
