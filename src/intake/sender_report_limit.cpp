/*
 * Limits how many reports each address gets written per minute and counts the rest for a later
 * summary. A minute starts at an address's first report, not on the clock's minute; addresses
 * beyond the table's capacity share one minute under an empty address. Admit decides on one
 * report, while TakeDue and TakeAll hand over the summaries and free the table's entries. A minute
 * found ended by Admit is parked in due_ until one of them collects it.
 */
#include "intake/sender_report_limit.hpp"

#include <algorithm>
#include <chrono>
#include <tuple>

#include "platform/clock.hpp"

namespace pbx {

SenderReportLimit::SenderReportLimit(const platform::Clock& clock) : clock_(clock) {}

bool SenderReportLimit::Admit(const std::string& address) {
  const std::int64_t now = NowSeconds();
  const auto found = minutes_.find(address);
  if (found != minutes_.end())
    return AdmitTo(found->second, address, now);
  // A full table gains room only through TakeDue or TakeAll; Admit itself removes no entry, even
  // one whose minute has ended.
  if (minutes_.size() < kTrackedAddresses) {
    minutes_.emplace(address, Minute{.start = now, .written = 1, .held = 0});
    return true;
  }
  if (!othersRunning_) {
    // Starts at zero written, unlike a new table entry, because AdmitTo below counts this report.
    others_ = Minute{.start = now, .written = 0, .held = 0};
    othersRunning_ = true;
  }
  return AdmitTo(others_, std::string(), now);
}

std::vector<HeldReports> SenderReportLimit::TakeDue() {
  const std::int64_t now = NowSeconds();
  std::vector<HeldReports> due = std::move(due_);
  due_.clear();
  std::vector<std::pair<std::string, Minute>> ended;
  for (auto it = minutes_.begin(); it != minutes_.end();) {
    if (Ended(it->second, now)) {
      ended.emplace_back(it->first, it->second);
      it = minutes_.erase(it);
    } else {
      ++it;
    }
  }
  // The map's order would change from run to run; the log should not.
  std::sort(ended.begin(), ended.end(), [](const auto& a, const auto& b) {
    return std::tie(a.second.start, a.first) < std::tie(b.second.start, b.first);
  });
  for (const auto& [address, minute] : ended)
    EndInto(due, address, minute, kMinuteSeconds);
  if (othersRunning_ && Ended(others_, now)) {
    EndInto(due, std::string(), others_, kMinuteSeconds);
    othersRunning_ = false;
  }
  return due;
}

std::vector<HeldReports> SenderReportLimit::TakeAll() {
  const std::int64_t now = NowSeconds();
  // Ended minutes leave first, with their full length, so the entries left in the table are those
  // still running.
  std::vector<HeldReports> all = TakeDue();
  std::vector<std::pair<std::string, Minute>> running(minutes_.begin(), minutes_.end());
  minutes_.clear();
  std::sort(running.begin(), running.end(), [](const auto& a, const auto& b) {
    return std::tie(a.second.start, a.first) < std::tie(b.second.start, b.first);
  });
  // A running minute reports the part of it that has passed, at least a second.
  const auto passed = [now](const Minute& minute) {
    return std::clamp<std::int64_t>(now - minute.start, 1, kMinuteSeconds);
  };
  for (const auto& [address, minute] : running)
    EndInto(all, address, minute, passed(minute));
  if (othersRunning_) {
    EndInto(all, std::string(), others_, passed(others_));
    othersRunning_ = false;
  }
  return all;
}

// True even when no report was held back, since a tracked address keeps its entry until a take
// removes it.
bool SenderReportLimit::Holding() const noexcept {
  return !minutes_.empty() || othersRunning_ || !due_.empty();
}

std::int64_t SenderReportLimit::NowSeconds() const {
  using namespace std::chrono;
  const platform::LocalDateTime now = clock_.Now();
  const sys_days date{year{now.year} / month{static_cast<unsigned>(now.month)} /
                      day{static_cast<unsigned>(now.day)}};
  // Local wall-clock time as one count: 1970-01-02 01:01:01 gives 86400 + 3600 + 60 + 1 = 90061.
  // It can jump backwards when the clock is set.
  return std::int64_t{date.time_since_epoch().count()} * 86400 + now.hour * 3600 + now.minute * 60 +
         now.second;
}

bool SenderReportLimit::Ended(const Minute& minute, std::int64_t now) noexcept {
  // A clock set back ends the minute too; otherwise, after a step of an hour, the address would
  // stay limited for over an hour.
  return now < minute.start || now - minute.start >= kMinuteSeconds;
}

bool SenderReportLimit::AdmitTo(Minute& minute, const std::string& address, std::int64_t now) {
  if (Ended(minute, now)) {
    // The summary of the ended minute keeps its place before the new minute's.
    EndInto(due_, address, minute, kMinuteSeconds);
    minute = Minute{.start = now, .written = 0, .held = 0};
  }
  if (minute.written < kReportsPerMinute) {
    ++minute.written;
    return true;
  }
  ++minute.held;
  return false;
}

void SenderReportLimit::EndInto(std::vector<HeldReports>& due, const std::string& address,
                                const Minute& minute, std::int64_t seconds) {
  if (minute.held > 0)
    due.push_back({.address = address, .count = minute.held, .seconds = seconds});
}

}  // namespace pbx
