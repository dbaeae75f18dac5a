#include "intake/redial_policy.hpp"

#include <algorithm>

namespace pbx {

void RedialPolicy::Attempting(Time) noexcept {
  ++attempts_;
  ++outageAttempts_;
}

bool RedialPolicy::AttemptFailed(Time now) noexcept {
  if (!downSince_)
    downSince_ = now;
  BackOff();
  if (lastReport_ && now - *lastReport_ < kReportPeriod)
    return false;
  lastReport_ = now;
  return true;
}

bool RedialPolicy::Lost(Time now) noexcept {
  if (upSince_ && now - *upSince_ >= kSteadyLink)
    backOff_ = kFirstDelay;
  upSince_.reset();
  downSince_ = now;
  outageAttempts_ = 0;
  BackOff();
  if (lastReport_ && now - *lastReport_ < kReportPeriod)
    return false;
  lastReport_ = now;
  return true;
}

void RedialPolicy::ClosedByService() noexcept {
  upSince_.reset();
  nextDelay_ = Duration::zero();
  outageAttempts_ = 0;
}

std::optional<RedialPolicy::Outage> RedialPolicy::Up(Time now) noexcept {
  upSince_ = now;
  std::optional<Outage> outage;
  if (downSince_)
    outage = Outage{now - *downSince_, outageAttempts_};
  downSince_.reset();
  lastReport_.reset();
  outageAttempts_ = 0;
  return outage;
}

void RedialPolicy::BackOff() noexcept {
  nextDelay_ = backOff_;
  backOff_ = std::min(backOff_ * 2, kLongestDelay);
}

}  // namespace pbx
