#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/event_ids.hpp"

namespace pbx {

/// The type of an event-log entry, numbered as the Windows event log numbers
/// them; an entry may carry any other number, which each log shows as such.
enum class EventType : std::int16_t {
  kSuccess = 0,
  kError = 1,
  kWarning = 2,
  kInformation = 4,
};

/// The type's name as the logs without types of their own write it
/// ("success", "error", "warning", "information"); empty for any other
/// number, which each such log writes its own way.
constexpr std::string_view EventTypeName(EventType type) noexcept {
  switch (type) {
    case EventType::kSuccess:
      return "success";
    case EventType::kError:
      return "error";
    case EventType::kWarning:
      return "warning";
    case EventType::kInformation:
      return "information";
  }
  return {};
}

/// Where the service's entries go. The core writes every entry through this;
/// the platform provides the operating system's event log (platform/event_log.hpp),
/// tests and benchmarks provide recording or counting sinks.
class EventSink {
 public:
  virtual ~EventSink() = default;

  /// Writes one entry of type `type` and id `id`; `message` may hold CR LF between lines and
  /// is written unchanged. Never throws: a sink that cannot take the entry keeps it from being lost
  /// silently as best it can (the platform's log writes it to standard error instead).
  virtual void WriteLogEntry(EventType type, std::int32_t id,
                             std::string_view message) noexcept = 0;

  /// Writes one entry of kind `kind` (whose id is EventIdOf(kind)) about
  /// `site` (a site number; none when the entry concerns no one site). A log
  /// that keeps fields of its own (the journal) keeps the kind and the site in
  /// them; one that keeps only the id takes this default, the entry as
  /// WriteLogEntry writes it. Never throws, as WriteLogEntry.
  virtual void WriteEntry(EventType type, EventKind kind,
                          [[maybe_unused]] std::optional<std::int32_t> site,
                          std::string_view message) noexcept {
    WriteLogEntry(type, EventIdOf(kind), message);
  }
};

}  // namespace pbx
