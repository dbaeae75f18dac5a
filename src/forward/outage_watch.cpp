/*
 * Turns the rounds its caller reports into a back-off and rationed outage reports, using only the
 * times passed in. When a report was last told outlives the outage, so servers that fail and
 * recover in quick turns do not warn at each new outage.
 */
#include "forward/outage_watch.hpp"

#include <algorithm>

namespace pbx::forward {
namespace {

constexpr std::chrono::milliseconds kFirstBackOff{250};

}  // namespace

bool OutageWatch::Failed(platform::SteadyTime now) {
  // Zero doubled is still zero, so the floor starts it: 250 ms, 500, 1000, up to `maxBackOff_`.
  backOff_ = std::min(maxBackOff_, std::max(kFirstBackOff, backOff_ * 2));
  lastFailure_ = now;
  if (!outage_) {
    outage_ = true;
    told_ = false;
    since_ = now;
  }
  if (lastTold_ && now - *lastTold_ < reportInterval_)
    return false;
  lastTold_ = now;
  told_ = true;
  return true;
}

std::optional<std::chrono::steady_clock::duration> OutageWatch::Succeeded(
    platform::SteadyTime now) {
  backOff_ = std::chrono::milliseconds{0};
  if (!outage_)
    return std::nullopt;
  outage_ = false;
  // An outage whose warning was held back also ends untold.
  if (!told_)
    return std::nullopt;
  return now - since_;
}

std::string SecondsText(std::chrono::steady_clock::duration span) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(span).count()) + " s";
}

}  // namespace pbx::forward
