#pragma once

#include <string>

#include <gtest/gtest.h>

#include "config/health_settings.hpp"
#include "config/site_table.hpp"
#include "core/reporting.hpp"
#include "health/health_watch.hpp"
#include "platform/clock.hpp"
#include "support/recording_event_log.hpp"

namespace pbx::testing {

/// A clock that shows the Unix time it is given.
class TestClock final : public platform::Clock {
 public:
  platform::LocalDateTime Now() const override { return {2026, 12, 22, 6, 40, 0}; }
  float SecondsSinceMidnight() const override { return 0.0f; }
  double UnixSeconds() const override { return unix; }

  // 2026-12-22 06:40:00 UTC.
  double unix = 1797921600;
};

/// Enters a site in `table` as the site-table build would.
inline void AddSite(SiteTable& table, std::int16_t number, const std::string& address, bool udp,
                    SiteOptions options = {}) {
  table.dicSites[address] = std::to_string(number);
  table.entries.push_back({number, std::to_string(number), address, udp, options});
  if (number > table.intMaxSite)
    table.intMaxSite = number;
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

}  // namespace pbx::testing
