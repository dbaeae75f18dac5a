#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "forward/forward_ledger.hpp"
#include "forward/outage_watch.hpp"
#include "platform/clock.hpp"

namespace pbx::gather {

/// Messages of the stream, by its sequence numbers, that it dropped (its
/// limits) before the consumer delivered them.
struct StreamDrop {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

/// One message of the stream as the gatherer reads it: a run of a branch
/// file's bytes at `offset`, or, with `end`, the file's end (its size).
struct GatheredMessage {
  std::string instance;
  std::string base;
  std::uint64_t offset = 0;
  std::string data;
  std::optional<std::uint64_t> end;
  /// The source's handle for acknowledging it.
  std::uint64_t token = 0;
  /// Its sequence number in the stream; 0 when not known.
  std::uint64_t sequence = 0;
  /// What the stream dropped, undelivered, just before this message.
  std::optional<StreamDrop> droppedBefore;
};

/// What the disk holds of a gathered file when the ledger first hears of it
/// since its start: the truth of which bytes are present, a prefix.
struct DiskFile {
  bool finished = false;   // the .dat exists
  std::uint64_t size = 0;  // of the .ip, when not finished
};

/// What the state file keeps of a file still open: what its disk cannot say.
struct OpenFileState {
  std::optional<std::uint64_t> end;
  bool gapReported = false;
  bool operator==(const OpenFileState&) const = default;
};
/// By "<instance>/<base>".
using GatherState = std::map<std::string, OpenFileState, std::less<>>;

/// Bytes to append to a gathered file, at `offset`, its size before them.
struct Append {
  std::string key;
  std::uint64_t offset = 0;
  std::string data;
};

/// What a batch of messages asks of the disk and the stream, in this order:
/// append `appends` (per file in order) and flush them to disk; finish
/// `finish` (.ip to .dat); save the state when `saveState`; only then
/// acknowledge `ack`. `nak` go back to the stream at once, to come again.
struct GatherPlan {
  std::vector<Append> appends;
  /// The appends' bytes, also once their data is written and let go.
  std::uint64_t bytes = 0;
  std::vector<std::string> finish;
  /// Files to flush with the rest though nothing is appended to them: a
  /// failed batch may have left bytes of theirs written and not on disk,
  /// which the plan's messages now take as present.
  std::vector<std::string> flush;
  bool saveState = false;
  std::vector<std::uint64_t> ack;
  std::vector<std::uint64_t> nak;
};

struct GatherCounters {
  std::uint64_t messages = 0;
  std::uint64_t bytesWritten = 0;
  std::uint64_t bytesPresent = 0;  // taken again and not written: already there
  std::uint64_t filesOpen = 0;
  std::uint64_t filesFinished = 0;
  std::uint64_t held = 0;     // messages beyond their file's end, waiting
  std::uint64_t pending = 0;  // in the consumer, as the last message said
  /// The wall-clock time the newest byte was written; zero before any.
  std::chrono::system_clock::time_point newestWrite{};
  bool connected = false;
  std::uint64_t failures = 0;
  /// The Unix time the servers began to fail; 0 while they answer.
  double failingSince = 0;
};

/// The gatherer's bookkeeping with no thread, no file and no clock of its
/// own: for each gathered file, how many bytes are on disk (always a prefix:
/// bytes are only appended, once everything before them is there), its end
/// when its end message came, and the messages beyond its end that wait for
/// the bytes before them. A message whose bytes are present is acknowledged
/// without a write (a redelivery, a duplicate older than the stream's
/// window); one beyond the end is held, unacknowledged, up to `maxHeld`
/// messages and `maxHeldBytes` for all files, and beyond that handed back to
/// the stream. A file is finished once its end is known and all its bytes
/// are on disk. Not thread-safe.
class GatherLedger {
 public:
  struct Options {
    std::chrono::seconds gapTimeout{3600};
    std::size_t maxHeld = 4096;
    std::uint64_t maxHeldBytes = std::uint64_t{64} << 20;
    std::chrono::seconds reportInterval{3600};
    std::chrono::milliseconds maxBackOff{4000};
  };

  /// `state` is what the state file held; `clock` outlives the ledger.
  GatherLedger(Options options, GatherState state, const platform::Clock& clock);

  /// Whether the ledger knows the file `key` since its start; if not, the
  /// caller looks at the disk and passes it to Take.
  bool Knows(std::string_view key) const;
  /// Takes one message into the plan; `disk` is read only for a file the
  /// ledger does not know. Throws only std::bad_alloc.
  void Take(GatheredMessage message, const DiskFile& disk);
  /// The plan of the messages taken since the last call.
  GatherPlan TakePlan();
  /// The plan's appends and finishes reached the disk: counts them.
  void Written(const GatherPlan& plan, std::chrono::system_clock::time_point now);
  /// They did not: the files the plan touched are forgotten (the next
  /// message asks the disk again) and their held messages handed back.
  /// Returns the tokens to hand back.
  std::vector<std::uint64_t> WriteFailed(const GatherPlan& plan);
  /// A finished file could not be renamed: a .dat of that name was there.
  void FinishRefused(const std::string& key);

  /// The state to save: every open file with its end known or its gap told.
  GatherState StateToSave() const;
  /// The tokens of every message held, to keep them from being sent again.
  std::vector<std::uint64_t> HeldTokens() const;
  /// Asks for a warning for each gap open longer than gapTimeout, once a
  /// file (also across restarts, through the state). A gap that opened
  /// right past messages the stream dropped (GatheredMessage::droppedBefore)
  /// is told sooner, after kDropGrace at most (time for a message sent again
  /// out of order to close it), as bytes the stream no longer holds.
  void CheckGaps();
  static constexpr std::chrono::seconds kDropGrace{30};

  void RoundFailed(const std::string& failure);
  void RoundSucceeded();
  std::chrono::milliseconds BackOff() const noexcept { return outages_.BackOff(); }
  void SetPending(std::uint64_t pending) noexcept { counters_.pending = pending; }

  std::vector<forward::LedgerEntry> TakeEntries();
  const GatherCounters& Totals() const noexcept { return counters_; }

  /// "<instance>/<base>".
  static std::string KeyOf(std::string_view instance, std::string_view base);

 private:
  struct File {
    std::uint64_t size = 0;
    std::optional<std::uint64_t> end;
    bool finished = false;
    bool finishing = false;  // in the plan
    bool gapReported = false;
    std::optional<platform::SteadyTime> gapSince;
    std::map<std::uint64_t, GatheredMessage> held;  // by offset
    /// The stream sequence of its newest message taken.
    std::uint64_t lastSequence = 0;
    /// What the stream dropped where its gap is: the gap's likely cause.
    std::optional<StreamDrop> dropped;
  };

  // Appends what `message` adds past the file's size; false when it lies
  // beyond it.
  bool Place(const std::string& key, File& file, GatheredMessage& message);
  void CheckFinished(const std::string& key, File& file);
  // Notes the gap's opening, and closing, after a message of `sequence`.
  void UpdateGap(File& file, std::uint64_t sequence);
  void TakeDrop(const StreamDrop& drop);

  Options options_;
  const platform::Clock& clock_;
  GatherState loaded_;
  std::map<std::string, File, std::less<>> files_;
  GatherPlan plan_;
  std::uint64_t heldBytes_ = 0;
  std::vector<StreamDrop> drops_;                 // the newest, bounded
  std::set<std::string, std::less<>> unflushed_;  // of failed batches
  std::optional<platform::SteadyTime> lastDropReport_;
  std::uint64_t dropsUntold_ = 0;  // messages dropped since the last report
  forward::OutageWatch outages_;
  GatherCounters counters_;
  std::vector<forward::LedgerEntry> entries_;
};

}  // namespace pbx::gather
