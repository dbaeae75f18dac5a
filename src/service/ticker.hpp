#pragma once

#include <functional>

#include <asio/steady_timer.hpp>

namespace pbx {

/// A timer of 1000 ms ticks: each tick runs the handler, and the next one is
/// armed 1000 ms after it. Disabled when made.
class Ticker {
 public:
  explicit Ticker(asio::io_context& io, std::function<void()> onTick);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  /// Enables or disables the ticks (`Enabled` of the timer). Never throws: a
  /// ticker that cannot be armed (out of memory) stays disabled.
  void SetEnabled(bool enabled) noexcept;
  bool Enabled() const { return enabled_; }

 private:
  void Arm();

  asio::steady_timer timer_;
  std::function<void()> onTick_;
  bool enabled_ = false;
  unsigned generation_ = 0;
};

}  // namespace pbx
