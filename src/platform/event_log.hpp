#pragma once

#include <memory>

#include "core/event_sink.hpp"

namespace pbx::platform {

/// The operating system's event log, as the event sink the core writes to. On
/// Linux: the journal when systemd runs the process, standard error otherwise;
/// on Windows: the Windows event log under the service's name as source.
/// WriteLogEntry never throws: an entry the log refuses is written to the
/// process's standard error instead, so a report is never lost silently. On
/// Linux the entry is queued and written by a thread of its own, so a log that
/// does not take entries never holds the caller; entries that do not fit the
/// queue are counted in a warning entry written once it takes entries again.
std::unique_ptr<EventSink> MakeEventLog();

}  // namespace pbx::platform
