#include "health/clock_step_watch.hpp"

#include <cmath>
#include <exception>
#include <string>

#include "core/reporting.hpp"
#include "core/text.hpp"
#include "health/health_watch.hpp"

namespace pbx {

ClockStepWatch::ClockStepWatch(Reporting& reporting, const platform::Clock& clock)
    : reporting_(reporting), clock_(clock) {}

void ClockStepWatch::Tick() noexcept {
  const Readings now{clock_.UnixSeconds(), clock_.SteadyNow()};
  if (!last_) {
    last_ = now;
    return;
  }
  const double steadyAdvance = std::chrono::duration<double>(now.steady - last_->steady).count();
  // Whole seconds: the two clocks are read a moment apart, and an hour's step
  // must not read as 59 min.
  const double step = std::round((now.wall - last_->wall) - steadyAdvance);
  const double due = last_->wall + steadyAdvance;
  last_ = now;
  if (std::fabs(step) > static_cast<double>(kLeastStep.count()))
    Report(step, due, now.wall);
}

void ClockStepWatch::Report(double step, double dueWall, double wall) noexcept {
  try {
    reporting_.LogEvent(
        kTypeWarning, EventKind::kClockStep,
        {"The system clock jumped " + std::string(step > 0 ? "forward" : "back") + " by " +
         SpanText(std::fabs(step)) + ": it reads " + UtcText(wall) + " where " + UtcText(dueWall) +
         " was due. Silence, dial-out back-offs and forwarding lag keep to the time that "
         "really passed; file names and the times in entries and in the status file follow "
         "the clock."});
  } catch (const std::exception&) {
    // A warning that cannot be written must not reach the loop.
  }
}

}  // namespace pbx
