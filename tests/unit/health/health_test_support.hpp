#pragma once

#include <string>

#include "config/site_table.hpp"
#include "platform/clock.hpp"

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

}  // namespace pbx::testing
