/*
 * Turns events into journal entries or lines of text and delivers them on the writer's thread.
 * Both write methods meet in Queue, which stamps the time, copies the message and pushes a
 * closure; when BackgroundWriter runs it, Deliver tries the journal if that is the sink and
 * otherwise, or when the journal refuses, writes a line to the stream. The destination is
 * immutable and shared by the closures, so entries still queued when the log object goes keep what
 * they need.
 */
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
  const std::string_view name = EventTypeName(type);
  return name.empty() ? "type " + TypeNumber(type) : std::string(name);
}

// Appends `message`, each line break turned into a line feed and each further
// non-empty line indented.
void AppendIndented(std::string& out, std::string_view message) {
  // For example, "a\r\n\r\nb" becomes "a\n\n    b": each CR LF counts as one break, and the empty
  // line between stays without an indent.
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
    // A break at the very end of the message also counts as followed by an empty line, so no stray
    // spaces are left after it.
    const bool nextLineEmpty = i == message.size() || message[i] == '\r' || message[i] == '\n';
    if (!nextLineEmpty)
      out += kContinuationIndent;
  }
}

// The iovec only points at `text`, which must outlive its use. The cast is needed because iovec
// has no const form; sending only reads the bytes.
iovec Field(std::string_view text) {
  return {const_cast<char*>(text.data()), text.size()};
}

std::tm LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // Both the callers' threads and the writer's thread come through here, so the result goes into a
  // local struct and not into the buffer that localtime shares.
  localtime_r(&now, &local);
  return local;
}

}  // namespace

std::string FormatLogEntry(const std::tm& localTime, EventType type, std::int32_t id,
                           std::string_view message) {
  char stamp[64];
  // When strftime returns 0 the buffer's contents are unspecified, so it is made an empty string
  // before it is appended.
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
    // Leaves the switch to share the return below with values outside the enumeration.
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
    // Both numbers must match, since an inode is unique only within its device. With "8:1234"
    // inherited but standard error redirected to another file, the comparison fails and the test
    // below decides.
    if (std::sscanf(journalStream, "%llu:%llu", &device, &inode) == 2 &&
        device == static_cast<unsigned long long>(target.st_dev) &&
        inode == static_cast<unsigned long long>(target.st_ino)) {
      return true;
    }
  }
  // A descriptor that fstat could not describe is no terminal for isatty either, so a non-empty
  // `invocationId` then selects the journal.
  return invocationId != nullptr && *invocationId != '\0' && !::isatty(errorFd);
}

namespace {

// What an entry costs in the queue beyond its message: the stream's time, type
// and id, or the journal's other fields.
constexpr std::size_t kEntryOverhead = 48;
// The type and kind of the entry that counts dropped ones: a warning about
// the system's own working.
constexpr EventType kDroppedType = EventType::kWarning;
constexpr EventKind kDroppedKind = EventKind::kEntriesDropped;

// What one entry carries to its writer's thread.
struct Entry {
  EventType type;
  std::int32_t id;
  std::optional<EventKind> kind;
  std::optional<std::int32_t> site;
  std::string message;
};

bool Deliver(const PosixEventLog::Destination& to, const std::tm& when,
             const Entry& entry) noexcept {
  // A missing socket and a refused send both fall through to the stream, so a journal sink can
  // produce stream lines too. The result is false only when the stream fails as well or an
  // exception ends the attempt.
  try {
    // The journal counts as listening only while its socket is there: the
    // library drops what it cannot send without a word.
    if (to.sink == PosixEventLog::Sink::kJournal && ::access(to.journalSocket.c_str(), F_OK) == 0 &&
        to.send(JournalFields(entry.type, entry.id, entry.kind, entry.site, entry.message))) {
      return true;
    }
    // `when` was taken as the entry was queued, so a delayed line still shows the time of its
    // event.
    const std::string line = FormatLogEntry(when, entry.type, entry.id, entry.message);
    return WriteAll(to.streamFd, line.data(), line.size());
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

std::vector<std::string> JournalFields(EventType type, std::int32_t id,
                                       std::optional<EventKind> kind,
                                       std::optional<std::int32_t> site, std::string_view message) {
  std::vector<std::string> fields;
  // Five fields are always present and two are optional, which makes seven at most; this must stay
  // within the eight vectors of SendThroughJournalLibrary, which refuses a longer list.
  fields.reserve(7);
  fields.push_back("MESSAGE=" + std::string(message));
  fields.push_back("PRIORITY=" + std::to_string(JournalPriority(type)));
  if (kind)
    fields.push_back("MESSAGE_ID=" + std::string(IdsOf(*kind).messageId));
  fields.push_back("PBX_EVENT_ID=" + std::to_string(id));
  fields.push_back("PBX_EVENT_TYPE=" + TypeNumber(type));
  if (site)
    fields.push_back("PBX_SITE=" + std::to_string(*site));
  fields.push_back("SYSLOG_IDENTIFIER=" + std::string(kJournalIdentifier));
  return fields;
}

bool SendThroughJournalLibrary(std::span<const std::string> fields) noexcept {
  std::array<iovec, 8> vectors{};
  if (fields.size() > vectors.size())
    return false;
  // The vectors point into the strings of `fields`, which stay alive until the call below returns.
  for (std::size_t i = 0; i < fields.size(); ++i)
    vectors[i] = Field(fields[i]);
  // The journal library's socket blocks while journald's queue is full, which
  // is why this runs on the writer's thread.
  return sd_journal_sendv(vectors.data(), static_cast<int>(fields.size())) >= 0;
}

// `destination_` must be declared before `writer_`, because members are initialized in that order
// and the report closure copies it. That closure captures the shared pointer and not `this`, as
// the writer's thread may outlive the object.
PosixEventLog::PosixEventLog(Sink sink, int streamFd, std::string journalSocket,
                             std::size_t queueBound, JournalSend send)
    : destination_(std::make_shared<const Destination>(
          Destination{sink, streamFd, std::move(journalSocket), std::move(send)})),
      writer_(
          [to = destination_](std::uint64_t dropped) -> BackgroundWriter::Write {
            // The time is read when the report is written, not when the entries were dropped.
            return [to, dropped] {
              return Deliver(*to, LocalNow(),
                             Entry{kDroppedType, EventIdOf(kDroppedKind), kDroppedKind,
                                   std::nullopt, DroppedEntriesText(dropped, to->sink)});
            };
          },
          queueBound) {}

void PosixEventLog::WriteLogEntry(EventType type, std::int32_t id,
                                  std::string_view message) noexcept {
  // The caller gives only a number, so the kind is looked up from it; an id without a kind yields
  // an entry without MESSAGE_ID.
  Queue(type, id, KindOfId(id), std::nullopt, message);
}

void PosixEventLog::WriteEntry(EventType type, EventKind kind, std::optional<std::int32_t> site,
                               std::string_view message) noexcept {
  Queue(type, EventIdOf(kind), kind, site, message);
}

void PosixEventLog::Queue(EventType type, std::int32_t id, std::optional<EventKind> kind,
                          std::optional<std::int32_t> site, std::string_view message) noexcept {
  try {
    // `message` is only a view, so its text is copied before the call returns. A message of 100
    // bytes counts as 148 against the queue's bound. Push's result can be ignored because the
    // writer counts and reports its own drops.
    writer_.Push([to = destination_, when = LocalNow(),
                  entry = Entry{type, id, kind, site,
                                std::string(message)}] { return Deliver(*to, when, entry); },
                 message.size() + kEntryOverhead);
  } catch (...) {
    // Out of memory while copying the message: the entry is lost.
  }
}

}  // namespace posix

// The sink is chosen once, here. Standard error is passed in either case, since it also takes what
// the journal refuses.
std::unique_ptr<EventSink> MakeEventLog() {
  const bool journal =
      posix::UseJournal(std::getenv("INVOCATION_ID"), std::getenv("JOURNAL_STREAM"), STDERR_FILENO);
  return std::make_unique<posix::PosixEventLog>(
      journal ? posix::PosixEventLog::Sink::kJournal : posix::PosixEventLog::Sink::kStream,
      STDERR_FILENO);
}

}  // namespace pbx::platform
