#pragma once

#include <chrono>

#include "platform/clock.hpp"

namespace pbx::testing {

/// A clock that stands still until a test moves it.
class SteppedClock final : public platform::Clock {
 public:
  platform::LocalDateTime Now() const override {
    using namespace std::chrono;
    const sys_seconds at = start_ + seconds_;
    const sys_days date = floor<days>(at);
    const year_month_day ymd(date);
    const hh_mm_ss time(at - date);
    return {int(ymd.year()),           int(unsigned(ymd.month())),  int(unsigned(ymd.day())),
            int(time.hours().count()), int(time.minutes().count()), int(time.seconds().count())};
  }
  float SecondsSinceMidnight() const override { return 0.0f; }

  /// Moves the clock on by `by` (back when negative).
  void Step(std::chrono::seconds by) { seconds_ += by; }

 private:
  // Just before a change of year, so that the day and month roll over too.
  std::chrono::sys_seconds start_ = std::chrono::sys_days{std::chrono::year{2026} / 12 / 31} +
                                    std::chrono::hours{23} + std::chrono::minutes{59};
  std::chrono::seconds seconds_{0};
};

}  // namespace pbx::testing
