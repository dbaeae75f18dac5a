#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/clock.hpp"

namespace pbx::forward {

/// The servers' outages as the forwarder and the gatherer tell them: the
/// back-off after each failed round (from 250 ms, doubling, up to
/// `maxBackOff`), a warning at the first failure of an outage and then at
/// most one per `reportInterval`, and, when an outage that was told ends, how
/// long it lasted. No clock of its own; not thread-safe.
class OutageWatch {
 public:
  OutageWatch(std::chrono::milliseconds maxBackOff, std::chrono::seconds reportInterval)
      : maxBackOff_(maxBackOff), reportInterval_(reportInterval) {}

  /// A round failed at `now`: true when a warning is to tell it.
  bool Failed(platform::SteadyTime now);
  /// A round succeeded at `now`: the back-off ends; how long the outage
  /// lasted when one that was told ends with it.
  std::optional<std::chrono::steady_clock::duration> Succeeded(platform::SteadyTime now);

  /// The pause before the next attempt: zero unless the last round failed.
  std::chrono::milliseconds BackOff() const noexcept { return backOff_; }
  platform::SteadyTime LastFailure() const noexcept { return lastFailure_; }
  bool InOutage() const noexcept { return outage_; }

 private:
  std::chrono::milliseconds maxBackOff_;
  std::chrono::seconds reportInterval_;
  bool outage_ = false;
  bool told_ = false;
  std::optional<platform::SteadyTime> lastTold_;
  platform::SteadyTime since_{};
  platform::SteadyTime lastFailure_{};
  std::chrono::milliseconds backOff_{0};
};

/// "N s": a span in whole seconds, as entries give it.
std::string SecondsText(std::chrono::steady_clock::duration span);

}  // namespace pbx::forward
