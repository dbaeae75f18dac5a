#pragma once

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "config/health_settings.hpp"
#include "config/site_table.hpp"
#include "core/reporting.hpp"
#include "health/health_watch.hpp"
#include "platform/clock.hpp"
#include "support/recording_event_log.hpp"

namespace pbx::testing {

/// A clock that shows the Unix time it is given. `unix` is the time that
/// passes: both clocks follow it. `wallStep` is how far the wall clock has
/// been set away from it, which the steady clock does not see.
class TestClock final : public platform::Clock {
 public:
  platform::LocalDateTime Now() const override { return {2026, 12, 22, 6, 40, 0}; }
  float SecondsSinceMidnight() const override { return 0.0f; }
  double UnixSeconds() const override { return unix + wallStep; }
  platform::SteadyTime SteadyNow() const override {
    return platform::SteadyTime{} + std::chrono::duration_cast<platform::SteadyTime::duration>(
                                        std::chrono::duration<double>(unix));
  }

  // 2026-12-22 06:40:00 UTC.
  double unix = 1797921600;
  double wallStep = 0;
};

/// Enters a site in `table` as the site-table build would.
inline void AddSite(SiteTable& table, std::int16_t number, const std::string& address, bool udp,
                    SiteOptions options = {}) {
  table.byAddress[address] = std::to_string(number);
  table.entries.push_back({number, std::to_string(number), address, udp, options});
  if (number > table.maxSite)
    table.maxSite = number;
}

/// A health watch over a site table that starts empty, reporting to a
/// recording event log, on a clock the test sets.
class WatchFixture : public ::testing::Test {
 protected:
  RecordingEventLog log;
  RecordingUserInterface ui;
  Reporting reporting{log, ui, ""};
  TestClock clock;
  SiteTable table;
  HealthSettings settings;
  HealthWatch watch{reporting, clock, table, settings};
};

/// A watch over sites of every kind, driven through a fixed sequence of the
/// health hooks, for tests that compare whole status texts:
/// - 12 (TCP, silence 1800 s): connected, sends, an open file, then connects
///   again (the first connection replaced);
/// - 13 (UDP, silence 60 s): never sends, silent from the tick at 61 s;
/// - 14 (TCP): connected, sends, reset;
/// - 21 (TCP, with `options21`): the dial hooks speak of it: two failed
///   attempts, a link up that sends, lost at 60 s, one more failed attempt
///   with a retry at 66 s. For a site without `dial` those hooks change
///   nothing, so the sequence suits both kinds.
/// The clock stands at kScriptEnd after the start when it returns.
class ScriptedSitesFixture : public WatchFixture {
 protected:
  static constexpr double kStart = 1797921600;  // 2026-12-22 06:40:00 UTC
  static constexpr double kScriptEnd = 64;

  void Script(SiteOptions options21 = {}) {
    AddSite(table, 12, "10.1.2.3", false, SiteOptions{1800});
    AddSite(table, 13, "10.1.2.4", true, SiteOptions{60});
    AddSite(table, 14, "10.1.2.5", false);
    AddSite(table, 21, "10.1.2.6", false, options21);
    clock.unix = kStart;
    watch.Start();
    At(1, [&] { watch.Connected(12, "10.1.2.3:4001"); });
    At(2, [&] {
      watch.ChunkReceived(12, 100);
      watch.ChunkReceived(12, 23);
      watch.FileOpened(12, "12_20261222064002000AB.ip");
    });
    At(3, [&] { watch.DialAttempt(21); });
    At(4, [&] { watch.DialFailed(21, "connect: Connection refused", 1); });
    At(5, [&] {
      watch.DialAttempt(21);
      watch.Connected(14, "10.1.2.5:4100");
    });
    At(6, [&] {
      watch.DialFailed(21, "login: no \"Password:\" within 10 s", 2);
      watch.ChunkReceived(14, 50);
      watch.FileOpened(14, "14_20261222064006000AC.ip");
    });
    At(8, [&] { watch.DialAttempt(21); });
    At(9, [&] {
      watch.Connected(21, "10.1.2.6:1752");
      watch.ConnectionLost(14, ConnectionEnd::kReset);
      watch.FileClosed(14);
      watch.FileFinished("14_20261222064006000AC.dat");
    });
    At(10, [&] {
      watch.ChunkReceived(21, 400);
      watch.FileOpened(21, "21_20261222064010000AD.ip");
    });
    At(30, [&] {
      watch.Connected(12, "10.1.2.3:4002");
      watch.UnknownSender("10.9.9.9");
      watch.UnknownSender("10.9.9.9");
      watch.RefusedConnection("10.9.9.8");
    });
    At(60, [&] {
      watch.ConnectionLost(21, ConnectionEnd::kReset);
      watch.FileClosed(21);
      watch.Tick();
    });
    At(61, [&] {
      watch.DialAttempt(21);
      watch.Tick();
    });
    At(62, [&] { watch.DialFailed(21, "connect: Connection timed out", 4); });
    At(kScriptEnd, [&] {
      watch.FinishedFilesWaiting(3);
      watch.Tick();
    });
  }

 private:
  template <typename Step>
  void At(double seconds, Step step) {
    clock.unix = kStart + seconds;
    step();
  }
};

}  // namespace pbx::testing
