#include "platform/posix/event_log.hpp"

#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/posix/owned_fd.hpp"

namespace pbx::platform {
namespace posix {
namespace {

constexpr std::string_view kContinuationIndent = "    ";

std::string TypeNumber(EventType type) {
  return std::to_string(static_cast<std::int16_t>(type));
}

std::string TypeName(EventType type) {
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
  return "type " + TypeNumber(type);
}

// Appends `message`, each line break turned into a line feed and each further
// non-empty line indented.
void AppendIndented(std::string& out, std::string_view message) {
  std::size_t i = 0;
  while (i < message.size()) {
    const char c = message[i++];
    if (c != '\r' && c != '\n') {
      out += c;
      continue;
    }
    if (c == '\r' && i < message.size() && message[i] == '\n')
      ++i;
    out += '\n';
    const bool nextLineEmpty = i == message.size() || message[i] == '\r' || message[i] == '\n';
    if (!nextLineEmpty)
      out += kContinuationIndent;
  }
}

iovec Field(std::string_view text) {
  return {const_cast<char*>(text.data()), text.size()};
}

std::tm LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

}  // namespace

std::string FormatLogEntry(const std::tm& localTime, EventType type, std::int32_t id,
                           std::string_view message) {
  char stamp[64];
  if (std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &localTime) == 0)
    stamp[0] = '\0';
  std::string entry;
  entry.reserve(message.size() + 48);
  entry.append(stamp).append(" ").append(TypeName(type)).append(" ");
  entry.append(std::to_string(id)).append(": ");
  AppendIndented(entry, message);
  entry += '\n';
  return entry;
}

int JournalPriority(EventType type) {
  switch (type) {
    case EventType::kError:
      return LOG_ERR;
    case EventType::kWarning:
      return LOG_WARNING;
    case EventType::kSuccess:
      return LOG_NOTICE;
    case EventType::kInformation:
      break;
  }
  return LOG_INFO;
}

bool UseJournal(const char* invocationId, const char* journalStream, int errorFd) {
  struct stat target {};
  const bool described = ::fstat(errorFd, &target) == 0;
  if (described && journalStream != nullptr) {
    unsigned long long device = 0, inode = 0;
    if (std::sscanf(journalStream, "%llu:%llu", &device, &inode) == 2 &&
        device == static_cast<unsigned long long>(target.st_dev) &&
        inode == static_cast<unsigned long long>(target.st_ino)) {
      return true;
    }
  }
  return invocationId != nullptr && *invocationId != '\0' && !::isatty(errorFd);
}

namespace {

// What an entry costs in the queue beyond its message: the stream's time, type
// and id, or the journal's other fields.
constexpr std::size_t kEntryOverhead = 48;
// The type and id of the entry that counts dropped ones: a warning about the
// system's own working.
constexpr EventType kDroppedType = EventType::kWarning;
constexpr std::int32_t kDroppedId = 108;

bool SendToJournal(const std::string& journalSocket, EventType type, std::int32_t id,
                   std::string_view message) {
  if (::access(journalSocket.c_str(), F_OK) != 0)
    return false;
  const std::string text = "MESSAGE=" + std::string(message);
  const std::string priority = "PRIORITY=" + std::to_string(JournalPriority(type));
  const std::string idField = "PBX_EVENT_ID=" + std::to_string(id);
  const std::string typeField = "PBX_EVENT_TYPE=" + TypeNumber(type);
  const std::string identifier = "SYSLOG_IDENTIFIER=" + std::string(kJournalIdentifier);
  const std::array<iovec, 5> fields{Field(text), Field(priority), Field(idField), Field(typeField),
                                    Field(identifier)};
  // The journal library's socket blocks while journald's queue is full, which
  // is why this runs on the writer's thread.
  return sd_journal_sendv(fields.data(), static_cast<int>(fields.size())) >= 0;
}

bool Deliver(const PosixEventLog::Destination& to, const std::tm& when, EventType type,
             std::int32_t id, std::string_view message) noexcept {
  try {
    if (to.sink == PosixEventLog::Sink::kJournal &&
        SendToJournal(to.journalSocket, type, id, message)) {
      return true;
    }
    const std::string entry = FormatLogEntry(when, type, id, message);
    return WriteAll(to.streamFd, entry.data(), entry.size());
  } catch (...) {
    // Out of memory while formatting: there is nowhere left to report to.
    return false;
  }
}

}  // namespace

std::string DroppedEntriesText(std::uint64_t dropped, PosixEventLog::Sink sink) {
  const bool one = dropped == 1;
  return std::to_string(dropped) + (one ? " event entry was" : " event entries were") +
         " dropped because " +
         (sink == PosixEventLog::Sink::kJournal
              ? std::string("the journal did not take ") + (one ? "it" : "them") + " in time."
              : std::string("standard error was not being read."));
}

PosixEventLog::PosixEventLog(Sink sink, int streamFd, std::string journalSocket,
                             std::size_t queueBound)
    : destination_(std::make_shared<const Destination>(
          Destination{sink, streamFd, std::move(journalSocket)})),
      writer_(
          [to = destination_](std::uint64_t dropped) -> BackgroundWriter::Write {
            return [to, dropped] {
              return Deliver(*to, LocalNow(), kDroppedType, kDroppedId,
                             DroppedEntriesText(dropped, to->sink));
            };
          },
          queueBound) {}

void PosixEventLog::WriteLogEntry(EventType type, std::int32_t id,
                                  std::string_view message) noexcept {
  try {
    writer_.Push([to = destination_, when = LocalNow(), type, id,
                  text = std::string(message)] { return Deliver(*to, when, type, id, text); },
                 message.size() + kEntryOverhead);
  } catch (...) {
    // Out of memory while copying the message: the entry is lost.
  }
}

}  // namespace posix

std::unique_ptr<EventSink> MakeEventLog() {
  const bool journal =
      posix::UseJournal(std::getenv("INVOCATION_ID"), std::getenv("JOURNAL_STREAM"), STDERR_FILENO);
  return std::make_unique<posix::PosixEventLog>(
      journal ? posix::PosixEventLog::Sink::kJournal : posix::PosixEventLog::Sink::kStream,
      STDERR_FILENO);
}

}  // namespace pbx::platform
