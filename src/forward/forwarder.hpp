#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "capture/chunk_observer.hpp"
#include "forward/cursor_file.hpp"
#include "forward/forward_ledger.hpp"
#include "forward/publisher.hpp"
#include "platform/clock.hpp"
#include "platform/file_system.hpp"

namespace pbx {

class Reporting;

namespace forward {

/// The forwarder: publishes every byte of the site files to the stream, in
/// file order per site, from the files themselves. It runs on a thread of its
/// own, which owns everything below; the record writer reaches it only through
/// a bounded queue of written chunks, and it reaches the loop only by posting
/// its entries there.
///
/// A message joins the chunks of one file that wait together, as the record
/// writer reported them, up to 64 KiB. Bytes the queue could not take (it was
/// full, or the process was restarted since they were written) go out in
/// pieces of at most `pieceBytes`, ended after their last line end when they
/// hold one, stamped with the file's modification time. Each file's cursor
/// (bytes acknowledged) is kept in the cursor file, moved only on an
/// acknowledgement, with the messages in flight that must go again. Several
/// messages of a site may be in flight, in order (ForwardLedger says how a
/// failure among them is handled); a round's messages go out together and are
/// acknowledged together. A message that was not acknowledged is sent again
/// unchanged (same id, same bytes) until it is. A finished file acknowledged
/// whole is followed by its end message. A file moved away from the data
/// folder before the stream acknowledged all of it is reported with the bytes
/// it did not acknowledge, however late its chunk reports come, and has no
/// end message.
///
/// Every wait and the lag are measured on the clock's steady time, so a change
/// of the wall clock moves none of them; the wall clock gives only the times
/// the messages carry.
///
/// The bookkeeping and every decision in time are the ledger's
/// (ForwardLedger); this worker only takes the queue, asks the ledger for a
/// batch, publishes it, hands back the answer, saves the cursors when the
/// ledger says, posts its entries and waits until its next deadline.
class Forwarder final : public ChunkObserver {
 public:
  /// Hands a function to the loop to run there later. Called on the worker.
  using PostToLoop = std::function<void(std::function<void()>)>;

  /// What the ledger decides by (ForwardLedger::Options), and where the
  /// cursors are kept. `maxQueued` bounds the written chunks waiting for the
  /// worker too.
  struct Options : ForwardLedger::Options {
    std::string cursorPath;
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

  /// Ends the worker after its last rounds: while the servers answer, for at
  /// most two seconds and a round, it lists the data folder again and sends
  /// what is ready (the ends of the files the stop finished); then it saves
  /// the cursors. What is unacknowledged goes out at the next start. Never
  /// throws.
  void Stop() noexcept;

  /// Forwarding counters, as the worker last published them.
  using Counters = ForwardCounters;
  Counters Totals() const;

 private:
  struct Queued {
    std::int32_t site = 0;
    std::string base;
    ReportedChunk chunk;
  };

  // The cursors to start from: the cursor file's, or none when it had to be
  // set aside.
  Cursors StartCursors();
  // Renames the unusable cursor file aside and reports it, on the caller's
  // thread.
  void SetAside(const CursorFile& read);
  void Run() noexcept;
  void TakeQueued();
  // Asks the stream for each site's last message, once after the start.
  bool Resync(std::string& failure);
  bool PublishOne(bool& sent, std::string& failure);
  void Save(bool force) noexcept;
  // Waits until `deadline`, a reading of clock_, or until the stop, or, with
  // `onChunk`, until a chunk is queued; false once stopping. Shares the
  // counters first.
  bool WaitUntil(platform::SteadyTime deadline, bool onChunk);
  // Posts the entries the ledger asked for.
  void PostEntries() noexcept;
  void Report(LedgerEntry entry) noexcept;
  // An error entry under the label "Forward", on the loop.
  void ReportError(std::string text) noexcept;

  Options options_;
  std::unique_ptr<Publisher> publisher_;
  Reporting& reporting_;
  const platform::Clock& clock_;
  std::unique_ptr<platform::FileSystem> fileSystem_;
  PostToLoop post_;

  // The worker's own once it runs; the stopping thread's after it ended.
  ForwardLedger ledger_;

  // Shared with the loop's thread, under mutex_.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Queued> queue_;
  Counters shared_;
  std::uint64_t dropped_ = 0;
  bool stopping_ = false;
  // The stop asked for the last rounds: what is ready goes until drainUntil_.
  bool draining_ = false;
  platform::SteadyTime drainUntil_{};

  std::thread worker_;
};

}  // namespace forward
}  // namespace pbx
