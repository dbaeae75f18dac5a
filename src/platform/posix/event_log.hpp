#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/event_log.hpp"
#include "platform/posix/background_writer.hpp"

namespace pbx::platform::posix {

/// The name the journal entries carry (SYSLOG_IDENTIFIER).
inline constexpr std::string_view kJournalIdentifier = "MorvantiTCPServerService";
/// Where the journal takes entries.
inline constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

/// One entry as standard error shows it: local time, type name and id, then the
/// message; each further line of the message (after CR LF, or a lone LF or CR)
/// on a line of its own, indented by four spaces, so that a new entry is always
/// the only thing that starts at the left margin. Ends with a line feed. E.g.
/// "2026-12-22 10:15:02 error 109: Unknown IP: 127.0.0.9\n".
std::string FormatLogEntry(const std::tm& localTime, EventType type, std::int32_t id,
                           std::string_view message);

/// The journal priority of an entry type: error LOG_ERR, warning LOG_WARNING,
/// success LOG_NOTICE, information (and anything else) LOG_INFO.
int JournalPriority(EventType type);

/// Whether entries belong in the journal. `journalStream` and `invocationId`
/// are the values of JOURNAL_STREAM and INVOCATION_ID (null when unset); both
/// are inherited by every child of a service, terminals started by a user's
/// service manager included. So: the journal when `journalStream` names the
/// very stream `errorFd` is connected to, or when `invocationId` is set and
/// `errorFd` is not a terminal; standard error otherwise.
bool UseJournal(const char* invocationId, const char* journalStream, int errorFd);

/// The fields of one journal entry, "NAME=value" each, in this order: MESSAGE
/// (with its CR LF), PRIORITY (JournalPriority), MESSAGE_ID (the kind's, when
/// the entry has a kind: EventKindIds::messageId), PBX_EVENT_ID, PBX_EVENT_TYPE,
/// PBX_SITE (the site number, when the entry concerns one site),
/// SYSLOG_IDENTIFIER.
std::vector<std::string> JournalFields(EventType type, std::int32_t id,
                                       std::optional<EventKind> kind,
                                       std::optional<std::int32_t> site, std::string_view message);

/// Hands one entry's fields to the journal; whether it took them. Runs on the
/// event log's writer thread and may block there; must not throw.
using JournalSend = std::function<bool(std::span<const std::string> fields)>;

/// The journal library's send (sd_journal_sendv), which blocks while
/// journald's queue is full.
bool SendThroughJournalLibrary(std::span<const std::string> fields) noexcept;

/// The event log on Linux: journal entries with fields of their own, or
/// readable lines on a stream. Entries are written by a thread of its own
/// through a bounded queue (BackgroundWriter), so that a stream nobody reads
/// or a journal that lags never holds the caller: what does not fit is dropped
/// whole, and a warning entry says how many once the writer writes again.
class PosixEventLog final : public EventSink {
 public:
  enum class Sink { kJournal, kStream };

  /// Writes to `sink`; `streamFd` (not owned, must stay open while the process
  /// lives: the writer's thread may outlive this object) takes the stream
  /// entries and every entry the journal refuses. The journal counts as
  /// listening while `journalSocket` exists: without it the journal library
  /// drops entries silently. `send` takes the journal's entries (tests record
  /// them). Throws std::system_error when the writer's thread cannot be
  /// started.
  PosixEventLog(Sink sink, int streamFd, std::string journalSocket = kJournalSocket,
                std::size_t queueBound = BackgroundWriter::kDefaultBound,
                JournalSend send = SendThroughJournalLibrary);
  /// Gives what is still queued a short last chance (BackgroundWriter).
  ~PosixEventLog() override = default;

  /// Queues one journal entry (JournalFields; the kind is the one whose id is
  /// `id`, if any), or one write(2) of FormatLogEntry, stamped with the time
  /// of this call, for the stream, so that entries never interleave. Returns
  /// at once. Never throws; an entry that neither takes is dropped.
  void WriteLogEntry(EventType type, std::int32_t id, std::string_view message) noexcept override;
  /// As WriteLogEntry, with the kind's MESSAGE_ID and the site's PBX_SITE in
  /// the journal; the stream shows the entry as WriteLogEntry does.
  void WriteEntry(EventType type, EventKind kind, std::optional<std::int32_t> site,
                  std::string_view message) noexcept override;

  /// Waits at most `limit` for the entries queued so far; whether the latest
  /// was written (see BackgroundWriter::WaitForLatest).
  BackgroundWriter::Outcome WaitForLatest(std::chrono::milliseconds limit) noexcept {
    return writer_.WaitForLatest(limit);
  }

  struct Destination {
    Sink sink;
    int streamFd;
    std::string journalSocket;
    JournalSend send;
  };

 private:
  void Queue(EventType type, std::int32_t id, std::optional<EventKind> kind,
             std::optional<std::int32_t> site, std::string_view message) noexcept;

  std::shared_ptr<const Destination> destination_;
  BackgroundWriter writer_;
};

/// The warning that reports `dropped` entries lost because `sink` did not take
/// them in time.
std::string DroppedEntriesText(std::uint64_t dropped, PosixEventLog::Sink sink);

}  // namespace pbx::platform::posix
