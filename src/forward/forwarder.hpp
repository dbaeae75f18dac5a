#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/chunk_observer.hpp"
#include "core/event_ids.hpp"
#include "forward/cursor_file.hpp"
#include "forward/publisher.hpp"
#include "platform/clock.hpp"

namespace pbx {

class Reporting;

namespace forward {

/// The forwarder: publishes every byte of the site files to the stream, in
/// file order per site, from the files themselves. It runs on a thread of its
/// own, which owns everything below; the record writer reaches it only through
/// a bounded queue of written chunks, and it reaches the loop only by posting
/// its entries there.
///
/// A message is one chunk as the record writer reported it. Bytes the queue
/// could not take (it was full, or the process was restarted since they were
/// written) go out in pieces of at most `pieceBytes`, ended after their last
/// line end when they hold one, stamped with the file's modification time.
/// Each file's cursor (bytes acknowledged) is kept in the cursor file, moved
/// only on an acknowledgement. Each site has at most one message
/// unacknowledged; the messages of up to `windowMessages` sites, at most
/// `windowBytes` (beyond the one that crosses it) go out together and are
/// acknowledged together. A message that was not acknowledged is sent again
/// unchanged (same id, same bytes) until it is. A file moved away from the
/// data folder before the stream acknowledged all of it is reported with the
/// bytes it did not acknowledge, however late its chunk reports come.
///
/// Every wait and the lag are measured on the clock's steady time, so a change
/// of the wall clock moves none of them; the wall clock gives only the times
/// the messages carry.
class Forwarder final : public ChunkObserver {
 public:
  /// Hands a function to the loop to run there later. Called on the worker.
  using PostToLoop = std::function<void(std::function<void()>)>;

  struct Options {
    /// The data folder, with its trailing separator.
    std::string dataFolder;
    std::string cursorPath;
    std::string subjectPrefix = "pbx";
    std::string instance;
    /// Most written chunks waiting for the worker; beyond it they are read
    /// from the file in pieces.
    std::size_t maxQueued = 65536;
    std::size_t pieceBytes = 16 * 1024;
    /// How often the data folder is listed for finished, moved or unknown files.
    std::chrono::milliseconds scanInterval{1000};
    /// How long bytes beyond the cursor may wait for their chunk's report
    /// before they go out as pieces.
    std::chrono::milliseconds chunkGrace{1000};
    /// Least time between two entries about failing servers.
    std::chrono::seconds reportInterval{3600};
    /// Most messages and bytes unacknowledged at once: one message of each
    /// of that many sites, published together.
    std::size_t windowMessages = 256;
    std::uint64_t windowBytes = 4 * 1024 * 1024;
    /// Longest pause between two attempts while the servers fail.
    std::chrono::milliseconds maxBackOff{4000};
  };

  /// Loads the cursor file. One that cannot be read (a FIFO, a device, over
  /// kCursorFileLimit, refused by the system) or holds a malformed line is
  /// set aside (SetCursorFileAside) and reported in a warning entry, and the
  /// forwarder starts with no cursors: each site goes on after its last
  /// message in the stream, as after a crash. Never throws for the cursor
  /// file; throws only std::bad_alloc. Nothing runs and nothing connects
  /// until Start. `clock` outlives the forwarder and is read from the
  /// worker's thread and the loop's.
  Forwarder(Options options, std::unique_ptr<Publisher> publisher, Reporting& reporting,
            const platform::Clock& clock);
  /// Stops as Stop does.
  ~Forwarder() override;
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  /// Starts the worker; `post` must stay usable until Stop. False when no
  /// thread could be started (reported under "Forward"). Never throws.
  bool Start(PostToLoop post) noexcept;

  /// Queues the chunk for the worker, or, when the queue is full, counts it
  /// for reading from the file. Never waits for the worker's publishing.
  void ChunkWritten(const WrittenChunk& chunk) noexcept override;

  /// Ends the worker once the messages it is waiting on are answered or given
  /// up (the publisher's wait, a few seconds at most), then saves the
  /// cursors; what is unacknowledged goes out at the next start. Never throws.
  void Stop() noexcept;

  /// Forwarding counters, as the worker last published them.
  struct Counters {
    std::uint64_t messages = 0;
    std::uint64_t bytes = 0;
    std::uint64_t pieces = 0;  // messages read without their chunk's report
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
  Counters Totals() const;

 private:
  struct Chunk {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    /// What the message says; for a reported chunk also, on the steady
    /// clock, when it came, which the lag is measured from.
    std::chrono::system_clock::time_point received;
    platform::SteadyTime arrived{};
  };
  struct Queued {
    std::int32_t site = 0;
    std::string base;
    Chunk chunk;
  };
  struct File {
    std::int32_t site = 0;
    std::uint64_t cursor = 0;
    std::uint64_t size = 0;  // bytes known to be in it
    bool finished = false;   // seen under its .dat name
    bool done = false;       // every byte acknowledged and nothing more to come
    std::deque<Chunk> chunks;
    std::optional<platform::SteadyTime> waitingSince;
    /// The modification time the last listing saw, and the same moment on
    /// the steady clock, taken when that time was first seen.
    std::chrono::system_clock::time_point modified{};
    std::optional<platform::SteadyTime> modifiedSteady;
  };
  struct Pending {
    std::string base;
    Chunk chunk;
    bool piece = false;
    bool cut = false;  // a piece's length and time are fixed
  };

  // Renames the unusable cursor file aside and reports it, on the caller's
  // thread.
  void SetAside(const CursorFile& read);
  void Run() noexcept;
  void TakeQueued();
  void Scan();
  void Measure();
  // The steady time of `wall`, a wall-clock time just past: the steady clock
  // now less its age on the wall clock (none when it lies ahead). Taken once,
  // when the time is learnt, so a later change of the wall clock leaves it.
  platform::SteadyTime SteadyOf(std::chrono::system_clock::time_point wall) const;
  void Adopt(const std::string& base, std::int32_t site);
  bool Resync(std::string& failure);
  bool PublishOne(bool& sent, std::string& failure);
  std::optional<Pending> Next(const std::string& base);
  // Reads the pending message's bytes into `bytes` and fills `message`;
  // false when the file no longer holds them.
  bool Prepare(Pending& pending, OutgoingMessage& message, std::string& bytes);
  void Acknowledged(const Pending& pending);
  // Keeps what the stream acknowledged of a file judged moved away, for
  // Adopt, should the file be heard of again.
  void RememberGone(const std::string& base, std::uint64_t cursor);
  void CheckDone(std::int32_t site);
  void Save(bool now) noexcept;
  void Failed(const std::string& failure);
  void Recovered();
  void Report(std::int32_t type, EventKind kind, std::string text,
              std::optional<std::int32_t> site = std::nullopt) noexcept;
  // An error entry under the label "Forward", on the loop.
  void ReportError(std::string text) noexcept;
  bool Pause(std::chrono::milliseconds wait);
  std::string PathOf(const std::string& base, bool finished) const;
  std::uint64_t PieceBytes() const;

  Options options_;
  std::unique_ptr<Publisher> publisher_;
  Reporting& reporting_;
  const platform::Clock& clock_;
  PostToLoop post_;

  // The worker's own.
  std::map<std::string, File, std::less<>> files_;
  std::map<std::int32_t, std::vector<std::string>> siteOrder_;  // open work, file order
  std::map<std::int32_t, Pending> pending_;                     // the message each site waits on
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
  platform::SteadyTime lastSave_{};
  platform::SteadyTime lastScan_{};
  bool outage_ = false;
  bool outageReported_ = false;
  std::optional<platform::SteadyTime> lastOutageReport_;
  platform::SteadyTime outageSince_{};
  std::chrono::milliseconds backOff_{0};
  Counters counters_;

  // Shared with the loop's thread, under mutex_.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Queued> queue_;
  Counters shared_;
  std::uint64_t dropped_ = 0;
  bool stopping_ = false;

  std::thread worker_;
};

/// The base name of a path: without its folder and its last extension.
std::string BaseName(std::string_view path);
/// `time` as RFC 3339 in UTC with milliseconds: 2026-12-22T07:12:00.123Z.
std::string Rfc3339(std::chrono::system_clock::time_point time);

}  // namespace forward
}  // namespace pbx
