#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace pbx::platform::posix {

/// Hands entries, in the order they came, to a thread of its own that writes
/// them, so that a reader who stops reading (a pipe nobody drains, a terminal
/// held with Ctrl+S, a journal that lags) holds only that thread, never the
/// caller's. The queue is bounded in bytes: an entry that does not fit is
/// dropped whole and counted, and once the writer has written again the count
/// is written as an entry of its own, in the place where the drops happened.
class BackgroundWriter {
 public:
  /// Writes one entry; true when the destination took it. Runs on the writer's
  /// thread and may block there; must not throw.
  using Write = std::function<bool()>;
  /// Builds the write of the entry that reports `dropped` lost entries.
  using DropReport = std::function<Write(std::uint64_t dropped)>;

  /// The bytes the queue holds, the entry being written included: four times
  /// the 64 KiB a Linux pipe buffers, some two to four thousand entries of
  /// 60-120 bytes, enough to carry a burst through a reader's pause of a few
  /// seconds, and small beside the rest of the process.
  static constexpr std::size_t kDefaultBound = 256 * 1024;
  /// How long the destructor waits for the queue: long enough for a reader
  /// that reads to take a full queue, short enough that a stop is still at once
  /// when nobody reads.
  static constexpr std::chrono::milliseconds kDefaultFinalWait{300};

  enum class Outcome { kWritten, kRefused, kPending };

  /// Starts the thread. Throws std::system_error when it cannot be started.
  explicit BackgroundWriter(DropReport report, std::size_t bound = kDefaultBound,
                            std::chrono::milliseconds finalWait = kDefaultFinalWait);
  /// Waits at most the final wait for what is queued, then leaves it: the
  /// thread finishes on its own while the process lives, and holds nothing of
  /// this object.
  ~BackgroundWriter();
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  /// Queues `write` standing for `bytes`, unless the queue is not empty and
  /// `bytes` more would pass the bound (an entry larger than the bound still
  /// goes into an empty queue). False when it was dropped. Never blocks
  /// (the lock it takes is held by the thread only to take an entry out);
  /// never throws.
  bool Push(Write write, std::size_t bytes) noexcept;

  /// Waits at most `limit` until everything queued so far was written; what
  /// became of the latest entry pushed (kPending when it was not written in
  /// time or was dropped). Never throws.
  Outcome WaitForLatest(std::chrono::milliseconds limit) noexcept;

  /// Entries dropped since this object was made.
  std::uint64_t Dropped() const noexcept;

 private:
  struct State;
  static void Run(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  std::chrono::milliseconds finalWait_;
};

}  // namespace pbx::platform::posix
