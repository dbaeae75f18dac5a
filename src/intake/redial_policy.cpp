#include "intake/redial_policy.hpp"

#include <algorithm>

namespace pbx {

void RedialPolicy::Attempting(Time now) noexcept {
  // A link the service closed is judged here, at the attempt that follows at
  // once, since the close itself carries no time.
  if (upSince_)
    EndLink(now);
  ++attempts_;
  ++outageAttempts_;
}

bool RedialPolicy::AttemptFailed(Time now) noexcept {
  if (!downSince_)
    downSince_ = now;
  const bool warn = Report(now);
  BackOff();
  return warn;
}

bool RedialPolicy::Lost(Time now) noexcept {
  EndLink(now);
  ClearOutage();
  downSince_ = now;
  const bool warn = Report(now);
  BackOff();
  return warn;
}

void RedialPolicy::ClosedByService() noexcept {
  nextDelay_ = Duration::zero();
  // Closing an attempt in the middle of an outage does not end the outage: its
  // entries stay limited and the return reports all of it.
  if (!upSince_)
    return;
  ClearOutage();
}

std::optional<RedialPolicy::Outage> RedialPolicy::Up(Time now) noexcept {
  std::optional<Outage> ended;
  if (downSince_ && outageReported_)
    ended = Outage{.down = now - *downSince_, .attempts = outageAttempts_};
  upSince_ = now;
  ClearOutage();
  return ended;
}

void RedialPolicy::ClearOutage() noexcept {
  downSince_.reset();
  outageAttempts_ = 0;
  outageReported_ = false;
}

void RedialPolicy::BackOff() noexcept {
  nextDelay_ = backOff_;
  backOff_ = std::min<Duration>(backOff_ * 2, kLongestDelay);
}

void RedialPolicy::EndLink(Time now) noexcept {
  if (upSince_ && now - *upSince_ >= kSteadyLink) {
    backOff_ = kFirstDelay;
    lastReport_.reset();
  }
  upSince_.reset();
}

bool RedialPolicy::Report(Time now) noexcept {
  if (lastReport_ && now - *lastReport_ < kReportPeriod)
    return false;
  lastReport_ = now;
  outageReported_ = true;
  return true;
}

}  // namespace pbx
