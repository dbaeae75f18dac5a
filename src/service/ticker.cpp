#include "service/ticker.hpp"

#include <chrono>
#include <exception>

namespace pbx {

Ticker::Ticker(asio::io_context& io, std::function<void()> onTick)
    : timer_(io), onTick_(std::move(onTick)) {}

void Ticker::SetEnabled(bool enabled) noexcept {
  if (enabled == enabled_)
    return;
  enabled_ = enabled;
  // From here on a wait still pending is stale, whether its cancel works or not.
  ++generation_;
  try {
    if (enabled_) {
      Arm();
    } else {
      timer_.cancel();
    }
  } catch (const std::exception&) {
    // A wait that could not be armed leaves the ticker without ticks: say so.
    // A failed cancel needs nothing: the stale wait ends without a tick.
    enabled_ = false;
  }
}

void Ticker::Arm() {
  timer_.expires_after(std::chrono::milliseconds(1000));
  timer_.async_wait([this, generation = generation_](const std::error_code& ec) {
    // A wait that was cancelled, or that belongs to an earlier enabling, is stale.
    if (ec || generation != generation_ || !enabled_)
      return;
    onTick_();
    if (enabled_ && generation == generation_)
      Arm();
  });
}

}  // namespace pbx
