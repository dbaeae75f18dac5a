#include "platform/posix/background_writer.hpp"

#include <signal.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace pbx::platform::posix {

struct BackgroundWriter::State {
  struct Item {
    Write write;
    std::size_t bytes = 0;
    std::uint64_t sequence = 0;
    // Entries dropped between the one before this and this one.
    std::uint64_t droppedBefore = 0;
  };

  State(DropReport dropReport, std::size_t byteBound)
      : report(std::move(dropReport)), bound(byteBound) {}

  bool Idle() const { return queue.empty() && !busy && pendingDrops == 0; }

  const DropReport report;
  const std::size_t bound;
  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable progress;
  std::deque<Item> queue;
  // Queued bytes and those of the entry being written.
  std::size_t bytes = 0;
  bool busy = false;
  bool stopping = false;
  // Dropped after the last entry queued, not yet attached to a later one.
  std::uint64_t pendingDrops = 0;
  std::uint64_t dropped = 0;
  std::uint64_t pushed = 0;
  std::uint64_t written = 0;
  std::uint64_t lastRefused = 0;
  bool latestDropped = false;
  std::thread thread;
};

BackgroundWriter::BackgroundWriter(DropReport report, std::size_t bound,
                                   std::chrono::milliseconds finalWait)
    : state_(std::make_shared<State>(std::move(report), bound)), finalWait_(finalWait) {
  // The thread starts with every signal blocked, so that signals keep reaching
  // the loop's thread as before, and a broken pipe is only an error of its
  // write.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    state_->thread = std::thread(Run, state_);
  } catch (...) {
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    throw;
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

BackgroundWriter::~BackgroundWriter() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->work.notify_all();
  const bool idle = state_->progress.wait_for(lock, finalWait_, [&] { return state_->Idle(); });
  std::thread thread = std::move(state_->thread);
  lock.unlock();
  // A thread still held by its reader keeps the state alive through its own
  // reference and ends when it has written the rest, or with the process.
  if (idle)
    thread.join();
  else
    thread.detach();
}

bool BackgroundWriter::Push(Write write, std::size_t bytes) noexcept {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  const bool occupied = !s.queue.empty() || s.busy;
  bool queued = false;
  if (!occupied || s.bytes + bytes <= s.bound) {
    try {
      s.queue.push_back({std::move(write), bytes, s.pushed + 1, s.pendingDrops});
      queued = true;
    } catch (...) {
      // Out of memory: counted like an entry that did not fit.
    }
  }
  s.latestDropped = !queued;
  if (!queued) {
    ++s.pendingDrops;
    ++s.dropped;
    return false;
  }
  ++s.pushed;
  s.pendingDrops = 0;
  s.bytes += bytes;
  s.work.notify_one();
  return true;
}

BackgroundWriter::Outcome BackgroundWriter::WaitForLatest(
    std::chrono::milliseconds limit) noexcept {
  std::unique_lock lock(state_->mutex);
  State& s = *state_;
  const std::uint64_t latest = s.pushed;
  const bool done =
      s.progress.wait_for(lock, limit, [&] { return s.written >= latest && !s.busy; });
  if (s.latestDropped || !done)
    return Outcome::kPending;
  return latest != 0 && s.lastRefused == latest ? Outcome::kRefused : Outcome::kWritten;
}

std::uint64_t BackgroundWriter::Dropped() const noexcept {
  std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

void BackgroundWriter::Run(std::shared_ptr<State> state) {
  State& s = *state;
  std::unique_lock lock(s.mutex);
  for (;;) {
    s.work.wait(lock, [&] { return s.stopping || !s.queue.empty() || s.pendingDrops > 0; });
    if (s.queue.empty() && s.pendingDrops == 0)
      return;
    State::Item item;
    std::uint64_t dropped = 0;
    if (!s.queue.empty()) {
      item = std::move(s.queue.front());
      s.queue.pop_front();
      dropped = item.droppedBefore;
    } else {
      dropped = std::exchange(s.pendingDrops, 0);
    }
    s.busy = true;
    lock.unlock();

    if (dropped > 0) {
      try {
        if (const Write report = s.report(dropped))
          report();
      } catch (...) {
        // Out of memory while building the report: the count is lost, the
        // entries after it are not.
      }
    }
    bool ok = true;
    if (item.write) {
      try {
        ok = item.write();
      } catch (...) {
        ok = false;
      }
    }
    // The entry's text goes before the lock is taken again.
    item.write = nullptr;

    lock.lock();
    s.busy = false;
    s.bytes -= item.bytes;
    if (item.sequence != 0) {
      s.written = item.sequence;
      if (!ok)
        s.lastRefused = item.sequence;
    }
    s.progress.notify_all();
  }
}

}  // namespace pbx::platform::posix
