#pragma once

#include <chrono>
#include <optional>

#include "platform/clock.hpp"

namespace pbx {

class Reporting;

/// Tells when the wall clock was set. At each 1000 ms tick it compares how far
/// the wall clock moved since the last tick with how far the steady clock did:
/// a difference of more than kLeastStep is a step of the wall clock, and gets
/// one warning entry (type 2, kClockStep) with its size and direction. A step is
/// seen across one tick only, so it gets one entry however long the service
/// runs on; a time service that slews the clock never differs by that much in
/// a second. The service measures its intervals on the steady clock, so the
/// entry is all a step changes beyond the times shown. Runs on the loop;
/// nothing in it throws.
class ClockStepWatch {
 public:
  static constexpr std::chrono::seconds kLeastStep{60};

  ClockStepWatch(Reporting& reporting, const platform::Clock& clock);
  ClockStepWatch(const ClockStepWatch&) = delete;
  ClockStepWatch& operator=(const ClockStepWatch&) = delete;

  /// One tick: the first takes both clocks' readings as where they stand,
  /// each later one compares with the tick before. Never throws.
  void Tick() noexcept;

 private:
  struct Readings {
    double wall = 0;
    platform::SteadyTime steady{};
  };

  void Report(double step, double dueWall, double wall) noexcept;

  Reporting& reporting_;
  const platform::Clock& clock_;
  std::optional<Readings> last_;
};

}  // namespace pbx
