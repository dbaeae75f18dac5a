#include "core/reporting.hpp"

#include <limits>

#include "core/event_sink.hpp"
#include "core/info_label.hpp"
#include "core/run_time_error.hpp"
#include "core/text.hpp"

namespace pbx {

Reporting::Reporting(EventSink& eventLog, InfoLabel& lblInfo, std::string rawCommandLine)
    : eventLog_(eventLog), lblInfo_(lblInfo), rawCommandLine_(std::move(rawCommandLine)) {}

void Reporting::LogEvent(std::int32_t evtType, std::int32_t evtID,
                         std::span<const std::string_view> Messages) {
  std::string message;
  for (std::size_t i = 0; i < Messages.size(); ++i) {
    if (i > 0)
      message += "\r\n";
    message += Messages[i];
  }
  if (evtType < std::numeric_limits<std::int16_t>::min() ||
      evtType > std::numeric_limits<std::int16_t>::max()) {
    throw OverflowError();
  }
  eventLog_.WriteLogEntry(static_cast<EventType>(static_cast<std::int16_t>(evtType)), evtID,
                          message);
}

void Reporting::ErrorHandler(std::string_view strMsg, std::string_view strProcedure) {
  const std::string procedureLine =
      strProcedure.empty() ? std::string() : "Procedure: " + std::string(strProcedure);
  LogEvent(kTypeError, kEventErrorId, {strMsg, procedureLine});
  if (LowerAscii(rawCommandLine_) == "--interactive")
    lblInfo_.SetInfo(strMsg);
}

std::string DescriptionOf(const std::exception& failure) {
  return failure.what();
}

}  // namespace pbx
