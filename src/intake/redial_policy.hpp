#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace pbx {

/// When a dial-out link is tried again, and which of its failures get an
/// entry. Pure: every call takes the time it happens at, a reading of the
/// steady clock (platform::Clock::SteadyNow), so a test can step a clock of
/// its own and a change of the wall clock moves nothing here. After any loss or failed attempt the
/// next attempt waits the back-off, which starts at kFirstDelay and doubles with each failure or
/// loss to kLongestDelay; a link that stayed up kSteadyLink or longer starts it anew, a shorter one
/// does not (a link that drops a few seconds after each connect is redialled ever more slowly).
///
/// An outage runs from a loss, or from the first failed attempt after the
/// start or the periodic disconnect, to the next link. The first failure or
/// loss after the start or after a link that stayed up kSteadyLink gets a
/// warning, then at most one per kReportPeriod until a link stays up that
/// long again: a link that comes and goes gets a warning an hour, not one per
/// drop. The return of an outage that got a warning gets one entry with the
/// time it was down and the attempts it took; one that the limit kept quiet
/// gets none either.
class RedialPolicy {
 public:
  using Time = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  static constexpr Duration kFirstDelay = std::chrono::seconds(1);
  static constexpr Duration kLongestDelay = std::chrono::seconds(60);
  static constexpr Duration kSteadyLink = std::chrono::minutes(1);
  static constexpr Duration kReportPeriod = std::chrono::hours(1);

  /// An attempt begins at `now`: connect, then log in.
  void Attempting(Time now) noexcept;

  /// The attempt begun last failed at `now`. Returns whether this failure gets
  /// a warning entry.
  bool AttemptFailed(Time now) noexcept;

  /// The link, up since Up, was lost at `now` (closed by the exchange, reset,
  /// a keep-alive time-out). Returns whether the loss gets a warning entry:
  /// always, unless one was given within kReportPeriod and no link since has
  /// stayed up kSteadyLink.
  bool Lost(Time now) noexcept;

  /// The service closed the link itself (the periodic disconnect): no outage,
  /// and the next attempt follows at once (the link's length, which decides
  /// whether the back-off starts anew, is taken at that attempt). Closing an
  /// attempt that is not yet up in the middle of an outage keeps the outage.
  void ClosedByService() noexcept;

  /// What the link's return reports, when it ends an outage.
  struct Outage {
    /// From the loss or the first failure to `now`.
    Duration down{};
    /// The attempts the outage took, the successful one included.
    std::uint32_t attempts = 0;
  };
  /// The attempt begun last succeeded at `now`: the link is up. Returns the
  /// outage it ends, nothing when there was none (the first link, a link back
  /// after the periodic disconnect) or when no warning was given for it.
  std::optional<Outage> Up(Time now) noexcept;

  /// How long to wait before the next attempt, from the failure or loss just
  /// reported; zero after ClosedByService and before the first attempt.
  Duration NextDelay() const noexcept { return nextDelay_; }
  /// Attempts since the start.
  std::uint64_t Attempts() const noexcept { return attempts_; }

 private:
  // Called after each failure or loss: the delay before the next attempt,
  // doubled for the one after.
  void BackOff() noexcept;
  // The link up since upSince_ ends at `now`; a steady one starts the
  // back-off and the warning limit anew.
  void EndLink(Time now) noexcept;
  // No outage under way: its start, attempts and warning forgotten.
  void ClearOutage() noexcept;
  // Whether a failure or loss at `now` gets a warning, counting it if so.
  bool Report(Time now) noexcept;

  Duration nextDelay_{};
  Duration backOff_ = kFirstDelay;
  std::uint64_t attempts_ = 0;
  std::optional<Time> upSince_;
  std::optional<Time> downSince_;
  std::optional<Time> lastReport_;
  std::uint32_t outageAttempts_ = 0;
  bool outageReported_ = false;
};

}  // namespace pbx
