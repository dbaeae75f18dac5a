#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/event_sink.hpp"

namespace pbx {

class InfoLabel;

/// Types of the entries the service writes, the event log's, as the number
/// LogEvent takes. Their ids come from their kinds (core/event_ids.hpp).
inline constexpr auto kTypeSuccess = static_cast<std::int32_t>(EventType::kSuccess);
inline constexpr auto kTypeError = static_cast<std::int32_t>(EventType::kError);
inline constexpr auto kTypeWarning = static_cast<std::int32_t>(EventType::kWarning);
inline constexpr auto kTypeInformation = static_cast<std::int32_t>(EventType::kInformation);

/// The two reporting procedures every component writes through: `LogEvent` for
/// one event-log entry, `ErrorHandler` for the report of a failure.
class Reporting {
 public:
  /// `rawCommandLine` is the command line as the system gave it; it decides
  /// whether error texts also reach `infoLabel`.
  Reporting(EventSink& eventLog, InfoLabel& infoLabel, std::string rawCommandLine);
  Reporting(const Reporting&) = delete;
  Reporting& operator=(const Reporting&) = delete;

  /// Writes one entry of kind `kind` (its id is the kind's) about `site` (a
  /// site number; none when no one site is concerned), whose message is
  /// `messages` joined with CR LF (n lines, n - 1 separators; an empty line
  /// keeps its separators). Throws RunTimeError (overflow) when `type` does
  /// not fit 16 bits.
  void LogEvent(std::int32_t type, EventKind kind, std::span<const std::string_view> messages,
                std::optional<std::int32_t> site = std::nullopt);
  void LogEvent(std::int32_t type, EventKind kind, std::initializer_list<std::string_view> messages,
                std::optional<std::int32_t> site = std::nullopt) {
    LogEvent(type, kind, std::span<const std::string_view>(messages.begin(), messages.size()),
             site);
  }

  /// Writes the error entry (type 1, of kind `kind`: by default the classic
  /// error report, id 109) of `message` and the procedure line "Procedure: " +
  /// `procedure` (an empty line when the label is empty). When the command
  /// line, lower-cased but not trimmed, is "--interactive", `infoLabel` shows
  /// `message` alone.
  void ErrorHandler(std::string_view message, std::string_view procedure,
                    EventKind kind = EventKind::kClassicError);

 private:
  EventSink& eventLog_;
  InfoLabel& infoLabel_;
  std::string rawCommandLine_;
};

/// The text of a failure caught by a handler's trap.
std::string DescriptionOf(const std::exception& failure);

}  // namespace pbx
