// The Windows event log. Each entry's whole message is its one insertion
// string; the program's message resource (each id of core/event_ids.hpp,
// each "%1") gives the Event Viewer a text to put it in. The log keeps no
// field for the site an entry concerns: its text names it. In the console
// twin every entry is also shown on its console, as the Linux build shows it
// on standard error.
#include "platform/event_log.hpp"

#include <windows.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "platform/windows/console_echo.hpp"
#include "platform/windows/console_output.hpp"
#include "platform/windows/handles.hpp"
#include "platform/windows/names.hpp"
#include "platform/windows/system_error.hpp"
#include "platform/windows/wide_text.hpp"

namespace pbx::platform {
namespace {

// One insertion string holds at most 31839 characters; a longer message is cut
// rather than lost.
constexpr std::size_t kMaxInsertion = 31839;

void WriteToStandardError(EventType type, std::int32_t id, std::string_view message,
                          std::string_view why) noexcept {
  std::fprintf(stderr, "pbxcollector: event log refused (%.*s); type %d, id %ld: %.*s\n",
               static_cast<int>(why.size()), why.data(),
               static_cast<int>(static_cast<std::int16_t>(type)), static_cast<long>(id),
               static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
}

// The console shows any other number as information, as the Event Viewer
// files it.
std::string TypeName(EventType type) {
  const std::string_view name = EventTypeName(type);
  return std::string(name.empty() ? "information" : name);
}

// "<local time> <type> <id>: <message>", each further line of the message
// indented, as the Linux build writes an entry to standard error.
std::string ConsoleEntry(EventType type, std::int32_t id, std::string_view message) {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u:%02u", now.wYear, now.wMonth,
                now.wDay, now.wHour, now.wMinute, now.wSecond);
  std::string entry = std::string(stamp) + " " + TypeName(type) + " " + std::to_string(id) + ": ";
  for (std::size_t i = 0; i < message.size();) {
    const char c = message[i++];
    if (c != '\r' && c != '\n') {
      entry += c;
      continue;
    }
    if (c == '\r' && i < message.size() && message[i] == '\n')
      ++i;
    entry += '\n';
    if (i < message.size() && message[i] != '\r' && message[i] != '\n')
      entry += "    ";
  }
  return entry + '\n';
}

class WindowsEventLog final : public EventSink {
 public:
  WindowsEventLog() : source_(RegisterEventSourceW(nullptr, windows::kServiceName)) {
    if (!source_)
      sourceError_ = GetLastError();
    if (HANDLE error = windows::StandardHandle(STD_ERROR_HANDLE);
        error != nullptr && windows::IsConsoleProgram()) {
      console_.emplace(error);
    }
  }

  void WriteLogEntry(EventType type, std::int32_t id, std::string_view message) noexcept override {
    try {
      if (console_)
        console_->Push(ConsoleEntry(type, id, message));
      if (!source_) {
        return WriteToStandardError(type, id, message,
                                    "RegisterEventSourceW: " + windows::SystemText(sourceError_));
      }
      std::wstring text = windows::Widen(message);
      if (text.size() > kMaxInsertion)
        text.resize(kMaxInsertion);
      const wchar_t* strings[] = {text.c_str()};
      if (!ReportEventW(source_.get(), static_cast<WORD>(static_cast<std::int16_t>(type)), 0,
                        static_cast<DWORD>(id), nullptr, 1, 0, strings, nullptr)) {
        WriteToStandardError(type, id, message,
                             "ReportEventW: " + windows::SystemText(GetLastError()));
      }
    } catch (const std::exception& failure) {
      WriteToStandardError(type, id, message, failure.what());
    }
  }

 private:
  windows::UniqueEventSource source_;
  DWORD sourceError_ = 0;
  std::optional<windows::ConsoleEcho> console_;
};

}  // namespace

std::unique_ptr<EventSink> MakeEventLog() {
  return std::make_unique<WindowsEventLog>();
}

}  // namespace pbx::platform
