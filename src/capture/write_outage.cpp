/*
 * Folds a run of failed writes into a few log entries. Failed begins an outage or extends it,
 * Wrote and Dropped only note what happened, and Check alone ends it, so Check has to keep being
 * called even when nothing fails. All of them share one active flag and the counters beside it.
 */
#include "capture/write_outage.hpp"

#include <exception>
#include <utility>

#include "capture/write_backlog.hpp"
#include "core/reporting.hpp"

namespace pbx {
namespace {

std::string HeldText(const WriteBacklog& backlog) {
  return "Held in memory until writing works: " + std::to_string(backlog.Chunks()) + " chunks (" +
         std::to_string(backlog.Bytes()) + " bytes) of " + std::to_string(backlog.SitesHeld()) +
         " sites, whose connections are not read meanwhile";
}

}  // namespace

WriteOutage::WriteOutage(Reporting& reporting, Now now)
    : reporting_(reporting), now_(std::move(now)) {}

bool WriteOutage::Failed(std::string_view description, std::string_view label) noexcept {
  // A failure cancels any earlier success, so occasional writes that go through do not end an
  // outage while others still fail.
  wroteSinceFailure_ = false;
  ++failures_;
  try {
    // Taken on every failure, also during an outage, so that the summary names the latest reason.
    reason_.assign(description);
    if (active_)
      return false;
    active_ = true;
    began_ = lastSummary_ = now_();
    // Replaces the increment above, which still carries the previous outage's count; a beginning
    // and two later failures make 3.
    failures_ = 1;
    droppedInOutage_ = droppedSinceSummary_ = 0;
    reporting_.ErrorHandler(description, label);
  } catch (const std::exception&) {
    // A report that cannot be made leaves the outage counted all the same.
  }
  return true;
}

void WriteOutage::Dropped(std::size_t chunks) noexcept {
  // The first two counters start again with each outage, the last one never does.
  droppedInOutage_ += chunks;
  droppedSinceSummary_ += chunks;
  droppedTotal_ += chunks;
}

void WriteOutage::Check(const WriteBacklog& backlog) noexcept {
  if (!active_)
    return;
  try {
    const auto now = now_();
    // An empty backlog alone proves nothing: it can be empty while no write has succeeded since
    // the last failure.
    if (backlog.Empty() && wroteSinceFailure_) {
      active_ = false;
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - began_).count();
      reporting_.LogEvent(
          kTypeInformation, EventKind::kWriteOutageOver,
          {"Output files are written again after " + std::to_string(seconds) + " seconds",
           "Failed writes and opens meanwhile: " + std::to_string(failures_) +
               "; chunks dropped for want of room: " + std::to_string(droppedInOutage_)});
      return;
    }
    // Counted from the beginning at first: a check after 59 seconds is silent, one after 75
    // reports, and the next summary is due from 135.
    if (now - lastSummary_ < kSummaryPeriod)
      return;
    lastSummary_ = now;
    reporting_.LogEvent(
        kTypeWarning, EventKind::kWriteOutage,
        {"Output files still cannot be written: " + reason_, HeldText(backlog),
         "Chunks dropped for want of room in the last " + std::to_string(kSummaryPeriod.count()) +
             " seconds: " + std::to_string(std::exchange(droppedSinceSummary_, 0))});
  } catch (const std::exception&) {
    // The next check tries again.
  }
}

}  // namespace pbx
