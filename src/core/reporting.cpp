/*
 * Turns a report into one entry of the event sink. LogEvent joins the message lines and narrows
 * the type before handing both on; ErrorHandler goes through it first, and only then decides from
 * the stored command line whether the label shows the message too.
 */
#include "core/reporting.hpp"

#include <limits>

#include "core/event_sink.hpp"
#include "core/info_label.hpp"
#include "core/run_time_error.hpp"
#include "core/text.hpp"

namespace pbx {

Reporting::Reporting(EventSink& eventLog, InfoLabel& infoLabel, std::string rawCommandLine)
    : eventLog_(eventLog), infoLabel_(infoLabel), rawCommandLine_(std::move(rawCommandLine)) {}

void Reporting::LogEvent(std::int32_t type, EventKind kind,
                         std::span<const std::string_view> messages,
                         std::optional<std::int32_t> site) {
  std::string message;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0)
      message += "\r\n";
    message += messages[i];
  }
  // Tested before the cast, which would wrap: 65537 would become 1 and pass for an error. Nothing
  // is written when this throws.
  if (type < std::numeric_limits<std::int16_t>::min() ||
      type > std::numeric_limits<std::int16_t>::max()) {
    throw OverflowError();
  }
  eventLog_.WriteEntry(static_cast<EventType>(static_cast<std::int16_t>(type)), kind, site,
                       message);
}

void Reporting::ErrorHandler(std::string_view message, std::string_view procedure, EventKind kind) {
  const std::string procedureLine =
      procedure.empty() ? std::string() : "Procedure: " + std::string(procedure);
  // An empty procedure line still counts as a line, so the message then ends in CR LF.
  LogEvent(kTypeError, kind, {message, procedureLine});
  if (LowerAscii(rawCommandLine_) == "--interactive")
    infoLabel_.SetInfo(message);
}

std::string DescriptionOf(const std::exception& failure) {
  return failure.what();
}

}  // namespace pbx
