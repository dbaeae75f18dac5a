#pragma once

#include <chrono>

#include <asio/steady_timer.hpp>

namespace pbx {

namespace platform {
class ServiceControl;
}

/// Tells the service manager that the loop still runs, at half the interval
/// it watches (systemd restarts a service whose loop is stuck once an interval
/// passes without word). The word is sent from a timer on the loop itself, so
/// a loop that hangs in a handler sends none.
class WatchdogPing {
 public:
  /// `control` outlives this.
  WatchdogPing(asio::io_context& io, platform::ServiceControl& control);
  WatchdogPing(const WatchdogPing&) = delete;
  WatchdogPing& operator=(const WatchdogPing&) = delete;

  /// Starts the pings when the manager watches (its WatchdogInterval is not
  /// zero); true when it does. Never throws: a timer that cannot be armed
  /// sends nothing, which the manager takes for a stuck service.
  bool Start() noexcept;
  /// Sends no more. Never throws.
  void Stop() noexcept;
  /// Whether the pings run: the manager watches this service.
  bool Running() const { return running_; }

 private:
  void Arm() noexcept;

  asio::steady_timer timer_;
  platform::ServiceControl& control_;
  std::chrono::microseconds period_{};
  bool running_ = false;
};

}  // namespace pbx
