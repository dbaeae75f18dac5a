#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_ids.hpp"
#include "forward/cursor_file.hpp"
#include "forward/outage_watch.hpp"
#include "forward/publisher.hpp"
#include "platform/clock.hpp"

namespace pbx::platform {
class FileSystem;
}

namespace pbx::forward {

/// Forwarding counters, as the status file shows them.
struct ForwardCounters {
  std::uint64_t messages = 0;
  std::uint64_t bytes = 0;
  std::uint64_t pieces = 0;  // messages read without their chunk's report
  std::uint64_t ends = 0;    // end messages acknowledged
  std::uint64_t droppedReports = 0;
  /// Bytes in the files not yet acknowledged, and how long the oldest of
  /// them has waited (since its chunk was reported, or since its file's
  /// modification time as first seen), as of the last listing of the data
  /// folder.
  std::uint64_t lagBytes = 0;
  std::chrono::seconds lagSeconds{0};
  /// Whether the last round with the servers succeeded, and how many failed.
  bool connected = false;
  std::uint64_t failures = 0;
};

/// A chunk the record writer reported: where it lies in its file, the time
/// its message says, and, on the steady clock, when it came, which the lag is
/// measured from.
struct ReportedChunk {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::chrono::system_clock::time_point received;
  platform::SteadyTime arrived{};
};

/// An entry the ledger asks for: LogEvent(type, kind, {text}, site).
struct LedgerEntry {
  std::int32_t type = 0;
  EventKind kind = EventKind::kClassicWarning;
  std::string text;
  /// The site it concerns, when one does.
  std::optional<std::int32_t> site = std::nullopt;
};

/// The messages of one round, each site's in its order, to be published
/// together on one connection. `messages[i].data` views `buffers`: the batch
/// must stay where it is, unchanged, until Answered has taken it.
struct ForwardBatch {
  std::vector<OutgoingMessage> messages;
  std::vector<std::int32_t> sites;
  std::deque<std::string> buffers;
  /// The cursors must be saved before the batch goes out: a site's file was
  /// done, and after a crash only the file in progress may be behind its
  /// stream.
  bool saveFirst = false;
};

/// The forwarder's bookkeeping, with no thread, no wait and no clock of its
/// own: which bytes of which capture files go out next, per site in file
/// order, what the stream acknowledged (the cursors), when the cursors are to
/// be saved, and how long to back off while the servers fail.
///
/// The reported chunks of a file that wait together go out as one message of
/// up to `messageBytes` (and the servers' limit), cut only there; a message,
/// once formed, keeps its offset and length, hence its id and bytes, until
/// acknowledged. Up to `siteWindow` messages of a site are in flight at once,
/// all of one file (a site's next file starts only once its last one is
/// acknowledged whole and the cursors saved), and a file finished and
/// acknowledged whole is followed by one end message. A site's messages are
/// taken as acknowledged in order only: from the first one without an
/// acknowledgement on, every one of the site goes again, unchanged, even one
/// acknowledged after it (the duplicate window answers for it without storing
/// it twice), and those messages are saved with the cursors before anything
/// else goes out, so that after a crash they go again first, unchanged too,
/// whatever the stream's last message says.
///
/// Memory: at most `maxQueued` reported chunks are held, `siteWindow` formed
/// messages per site (their place, not their bytes: those are read from the
/// file for each round), and one round's bytes (`windowBytes` and one message). Whoever owns it
/// reports the record writer's chunks, asks for a batch, publishes it and
/// hands back the answer; every decision in time is taken on `clock`, read
/// when a call is made, so a test steps it.
///
/// The ledger reads the data folder (listing it, looking at a file, reading a
/// stretch of one) through the platform's file seams; it never writes. It is
/// not thread-safe: one thread at a time, the worker's.
class ForwardLedger {
 public:
  struct Options {
    /// The data folder, with its trailing separator.
    std::string dataFolder;
    std::string subjectPrefix = "pbx";
    std::string instance;
    /// Most reported chunks held for all files together; beyond it their
    /// bytes are read from the file in pieces.
    std::size_t maxQueued = 65536;
    /// Most bytes of one message (the servers' limit may make it less).
    std::uint64_t messageBytes = 64 * 1024;
    /// Most bytes of a message read without its chunks' reports; cut after
    /// its last line end.
    std::size_t pieceBytes = 64 * 1024;
    /// How often the data folder is listed for finished, moved or unknown files.
    std::chrono::milliseconds scanInterval{1000};
    /// How long bytes beyond the cursor may wait for their chunk's report
    /// before they go out as pieces.
    std::chrono::milliseconds chunkGrace{1000};
    /// Least time between two entries about failing servers.
    std::chrono::seconds reportInterval{3600};
    /// Most messages and bytes of one round, published together (the bytes
    /// beyond the message that crosses the limit), and most messages of one
    /// site in flight at once.
    std::size_t windowMessages = 1024;
    std::uint64_t windowBytes = 32 * 1024 * 1024;
    std::size_t siteWindow = 16;
    /// Longest pause between two attempts while the servers fail.
    std::chrono::milliseconds maxBackOff{4000};
  };

  /// Starts from `cursors` (a file's base name to its bytes acknowledged);
  /// names that carry no site are passed over. Nothing is listed before the
  /// first Scan. `files` and `clock` outlive the ledger. Throws only
  /// std::bad_alloc.
  ForwardLedger(Options options, const Cursors& cursors, platform::FileSystem& files,
                const platform::Clock& clock);

  /// Takes a chunk the record writer reported for the file `base` of `site`.
  /// One that the stream already has, of a finished file, or beyond the held
  /// chunks' limit is not kept (the last counted as dropped): its bytes go out
  /// as pieces.
  void ChunkReported(std::int32_t site, std::string_view base, const ReportedChunk& chunk);
  /// Counts reports that never reached the ledger (the queue was full).
  void ReportsDropped(std::uint64_t count) noexcept;

  /// Whether the data folder is due to be listed again.
  bool ScanDue() const;
  /// Lists the data folder: takes new files and their sizes, and drops the
  /// files moved away (neither name exists any more), asking for a warning
  /// for each that held bytes the stream did not acknowledge. A folder that
  /// cannot be listed changes nothing. Measures the lag.
  void Scan();

  /// Whether each site's place in the stream has been checked since the start.
  bool Resynced() const noexcept { return resynced_; }
  /// The sites with bytes to send, to be checked against the stream's last
  /// message of each before anything goes out.
  std::vector<std::int32_t> SitesWithWork() const;
  /// The subject a site's messages go under.
  std::string SubjectOf(std::int32_t site) const;
  /// The stream's last message of `site` is `last`: the site goes on after
  /// it, whatever the cursors said, so that nothing goes out twice under
  /// another id (the messages the cursors name to send again still go first).
  /// A file the ledger does not know of changes nothing.
  void GoOnAfter(std::int32_t site, const StoredPosition& last);
  /// Every site was checked: GoOnAfter is not needed again.
  void SetResynced() noexcept { resynced_ = true; }

  /// Fills `batch` with the messages of each site with work, in turns of one
  /// message per site starting after the site served last, until the window
  /// is full or each site has `siteWindow` in flight. The messages in flight
  /// come first, unchanged (same id, same bytes), then new ones. `maxDataBytes`
  /// is the most data one message may carry. Leaves `batch` empty when
  /// nothing is ready. Throws only std::bad_alloc.
  void NextBatch(std::uint64_t maxDataBytes, ForwardBatch& batch);
  /// Takes the stream's answer to `batch`: `acknowledged[i]` for message i
  /// (missing ones count as not). A site's messages count up to its first one
  /// not acknowledged; that one and every later one of the site stay in
  /// flight, and the next batch is to be saved first. True when one or more
  /// counted.
  bool Answered(const ForwardBatch& batch, const std::vector<bool>& acknowledged);

  /// A round with the servers failed: the back-off doubles (from 250 ms, up
  /// to maxBackOff), and the first failure of an outage asks for a warning,
  /// at most one per reportInterval.
  void RoundFailed(const std::string& failure);
  /// A round succeeded: the back-off ends, and an outage that was reported
  /// asks for an entry saying how long it lasted.
  void RoundSucceeded();
  /// The pause before the next attempt: zero unless the last round failed.
  std::chrono::milliseconds BackOff() const noexcept { return outages_.BackOff(); }

  /// When the ledger next has something to do of its own accord: the end of
  /// the back-off while the servers fail; otherwise the next listing, the end
  /// of a chunk's grace, or a save that is due, whichever comes first. A
  /// reported chunk may make work sooner.
  platform::SteadyTime NextDeadline() const;

  /// Whether the cursors should be saved now: they changed since the last
  /// save, and `force` or a second has passed since the last try.
  bool SaveDue(bool force) const;
  /// The cursors of every file known.
  Cursors CursorsToSave() const;
  /// The cursors reached the disk.
  void Saved();
  /// A save failed; true the first time since one last succeeded (the
  /// cursors only lag, and the stream's last messages set them right at the
  /// next start).
  bool SaveFailed();

  /// The entries asked for since the last call, oldest first.
  std::vector<LedgerEntry> TakeEntries();
  const ForwardCounters& Totals() const noexcept { return counters_; }

 private:
  struct File {
    std::int32_t site = 0;
    std::uint64_t cursor = 0;
    std::uint64_t sent = 0;  // end of the messages formed
    std::uint64_t size = 0;  // bytes known to be in it
    bool finished = false;   // seen under its .dat name
    bool ended = false;      // its end message acknowledged
    bool done = false;       // nothing more to send: ended, or gone
    std::deque<ReportedChunk> chunks;
    std::deque<ByteSpan> resend;  // the saved messages to send again first
    std::optional<platform::SteadyTime> waitingSince;
    /// The modification time the last listing saw, and the same moment on
    /// the steady clock, taken when that time was first seen.
    std::chrono::system_clock::time_point modified{};
    std::optional<platform::SteadyTime> modifiedSteady;
  };
  struct Pending {
    std::string base;
    ReportedChunk chunk;
    bool piece = false;
    bool cut = false;  // a piece's length and time are fixed
    bool end = false;  // the end message, at chunk.offset = the file's size
  };

  void Measure();
  void Adopt(const std::string& base, std::int32_t site);
  // The site's next message: an end due, else the next bytes of its first
  // file with work.
  std::optional<Pending> Form(std::int32_t site, std::uint64_t maxDataBytes);
  std::optional<Pending> Next(const std::string& base, std::uint64_t maxDataBytes);
  // Reads the pending message's bytes into `bytes` and fills `message`;
  // false when the file no longer holds them.
  bool Prepare(Pending& pending, std::uint64_t maxDataBytes, OutgoingMessage& message,
               std::string& bytes);
  void Acknowledged(const Pending& pending);
  // Keeps what the stream acknowledged of a file judged moved away, for
  // Adopt, should the file be heard of again.
  void RememberGone(const std::string& base, std::uint64_t cursor);
  void CheckDone(std::int32_t site);
  // Forgets the messages of `site` in flight from `from` on.
  void DropInFlight(std::int32_t site, std::size_t from);
  std::string MsgIdOf(const Pending& pending) const;
  std::string PathOf(const std::string& base, bool finished) const;
  std::uint64_t PieceBytes(std::uint64_t maxDataBytes) const;
  std::uint64_t MessageBytes(std::uint64_t maxDataBytes) const;

  Options options_;
  platform::FileSystem& fileSystem_;
  const platform::Clock& clock_;

  std::map<std::string, File, std::less<>> files_;
  std::map<std::int32_t, std::vector<std::string>> siteOrder_;  // open work, file order
  // Files acknowledged whole whose end message is still to go, per site.
  std::map<std::int32_t, std::vector<std::string>> endsDue_;
  // The messages each site has in flight, in the order they went.
  std::map<std::int32_t, std::deque<Pending>> inFlight_;
  std::int32_t nextSite_ = -1;
  bool resynced_ = false;
  bool dirty_ = false;
  bool saveBeforeSend_ = false;
  bool saveFailed_ = false;
  std::size_t heldChunks_ = 0;  // reported chunks the files hold, all together
  // The acknowledged bytes of the files judged moved away lately, the oldest
  // first in goneOrder_.
  std::map<std::string, std::uint64_t, std::less<>> goneCursors_;
  std::deque<std::string> goneOrder_;
  std::optional<platform::SteadyTime> lastSave_;  // the last try
  std::optional<platform::SteadyTime> lastScan_;
  OutageWatch outages_;
  ForwardCounters counters_;
  std::vector<LedgerEntry> entries_;
};

/// The steady time of `wall`, a wall-clock time just past: `clock`'s steady
/// time now less its age on the wall clock (none when it lies ahead). Taken
/// once, when the time is learnt, so a later change of the wall clock leaves
/// it.
platform::SteadyTime SteadyOf(const platform::Clock& clock,
                              std::chrono::system_clock::time_point wall);

/// The base name of a path: without its folder and its last extension.
std::string BaseName(std::string_view path);
/// `time` as RFC 3339 in UTC with milliseconds: 2026-12-22T07:12:00.123Z.
std::string Rfc3339(std::chrono::system_clock::time_point time);

}  // namespace pbx::forward
