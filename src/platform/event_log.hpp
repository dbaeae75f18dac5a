#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace pbx::platform {

/// The type of an event-log entry, numbered as the Windows event log numbers
/// them; an entry may carry any other number, which each log shows as such.
enum class EventType : std::int16_t {
  kSuccess = 0,
  kError = 1,
  kWarning = 2,
  kInformation = 4,
};

/// The operating system's event log. On Linux: the journal when systemd runs the
/// process, standard error otherwise; on Windows: the Windows event log under the
/// service's name as source.
class EventLog {
 public:
  virtual ~EventLog() = default;

  /// Writes one entry of type `evtType` and id `evtID`; `message` may hold CR LF between lines and
  /// is written unchanged. Never throws: an entry the log refuses is written to the process's
  /// standard error instead, so a report is never lost silently. On Linux the entry is queued and
  /// written by a thread of its own, so a log that does not take entries never holds the caller;
  /// entries that do not fit the queue are counted in a warning entry written once it takes entries
  /// again.
  virtual void WriteLogEntry(EventType evtType, std::int32_t evtID,
                             std::string_view message) noexcept = 0;
};

/// The event log of this platform.
std::unique_ptr<EventLog> MakeEventLog();

}  // namespace pbx::platform
