#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace pbx {

class Reporting;
class WriteBacklog;

/// The reports of a time when output files cannot be written (a full disk, no
/// descriptor left, a folder that went away): the failure that begins it as
/// an error entry with the system's reason, one summary a minute while it
/// lasts, and one information entry once writing works again. The failures
/// in between are counted, not reported, so that an outage cannot flood the
/// event log and hide everything else.
class WriteOutage {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  /// How often a lasting outage is summed up.
  static constexpr std::chrono::seconds kSummaryPeriod{60};

  explicit WriteOutage(Reporting& reporting, Now now = &std::chrono::steady_clock::now);
  WriteOutage(const WriteOutage&) = delete;
  WriteOutage& operator=(const WriteOutage&) = delete;

  /// A write or an open failed with `description`. The first failure of an
  /// outage is reported (ErrorHandler under `label`) and begins it; later
  /// ones only count. True when it was reported. Never throws.
  bool Failed(std::string_view description, std::string_view label) noexcept;
  /// A write went through.
  void Wrote() noexcept { wroteSinceFailure_ = true; }
  /// Chunks lost for want of room to hold them (datagrams past the bound).
  void Dropped(std::size_t chunks) noexcept;
  /// The summary when one is due, and the end of the outage (its entry) once
  /// `backlog` is empty and a write went through since the last failure.
  /// Never throws.
  void Check(const WriteBacklog& backlog) noexcept;
  /// Whether an outage is under way.
  bool Active() const noexcept { return active_; }
  /// Chunks dropped since the start of the service.
  std::uint64_t DroppedTotal() const noexcept { return droppedTotal_; }

 private:
  Reporting& reporting_;
  Now now_;
  bool active_ = false;
  bool wroteSinceFailure_ = false;
  std::string reason_;
  std::chrono::steady_clock::time_point began_{};
  std::chrono::steady_clock::time_point lastSummary_{};
  std::uint64_t failures_ = 0;
  std::uint64_t droppedInOutage_ = 0;
  std::uint64_t droppedSinceSummary_ = 0;
  std::uint64_t droppedTotal_ = 0;
};

}  // namespace pbx
