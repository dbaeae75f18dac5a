#include "service/watchdog_ping.hpp"

#include <algorithm>

#include "platform/service_control.hpp"

namespace pbx {

WatchdogPing::WatchdogPing(asio::io_context& io, platform::ServiceControl& control)
    : timer_(io), control_(control) {}

bool WatchdogPing::Start() noexcept {
  const std::chrono::microseconds interval = control_.WatchdogInterval();
  if (interval <= std::chrono::microseconds::zero())
    return false;
  // Half the interval leaves the other half for a slow tick; never busier
  // than once a millisecond however short the manager's interval.
  period_ = std::max(interval / 2, std::chrono::microseconds(1000));
  running_ = true;
  control_.TellAlive();
  Arm();
  return true;
}

void WatchdogPing::Stop() noexcept {
  running_ = false;
  try {
    timer_.cancel();
  } catch (...) {
    // A wait that ends later finds the pings stopped.
  }
}

void WatchdogPing::Arm() noexcept {
  try {
    timer_.expires_after(period_);
    timer_.async_wait([this](const asio::error_code& error) {
      if (error || !running_)
        return;
      control_.TellAlive();
      Arm();
    });
  } catch (...) {
    running_ = false;
  }
}

}  // namespace pbx
