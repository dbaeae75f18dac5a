/*
 * Passes texts from their callers to one detached thread through a queue guarded by a mutex. Push
 * adds a text or counts it as dropped; Run takes them one by one and writes each with the mutex
 * released. Both the object and the thread own the shared State, so a thread stuck in a write can
 * outlive the object.
 */
#include "platform/windows/console_echo.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/windows/console_output.hpp"

namespace pbx::platform::windows {

struct ConsoleEcho::State {
  explicit State(HANDLE handle) : out(handle) {}

  const HANDLE out;
  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable drained;
  std::deque<std::string> queue;
  // Counts the queued texts and the one being written, since Run subtracts a text only after its
  // write.
  std::size_t bytes = 0;
  std::uint64_t dropped = 0;
  // Set while a text has left the queue but is not yet written; the destructor needs it, as an
  // empty queue alone does not mean finished.
  bool busy = false;
  bool stopping = false;
};

void ConsoleEcho::Run(std::shared_ptr<State> state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->work.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
    // Stopping ends the thread only once the queue is empty.
    if (state->queue.empty())
      return;
    std::string text = std::move(state->queue.front());
    state->queue.pop_front();
    const std::uint64_t dropped = state->dropped;
    state->dropped = 0;
    state->busy = true;
    lock.unlock();
    if (dropped > 0) {
      WriteText(state->out, std::to_string(dropped) +
                                " entries were not shown here because the console was not "
                                "taking output; the event log has them.\n");
    }
    WriteText(state->out, text);
    lock.lock();
    state->busy = false;
    state->bytes -= text.size();
    if (state->queue.empty())
      state->drained.notify_all();
  }
}

ConsoleEcho::ConsoleEcho(HANDLE out) : state_(std::make_shared<State>(out)) {
  std::thread(Run, state_).detach();
}

ConsoleEcho::~ConsoleEcho() {
  std::unique_lock lock(state_->mutex);
  state_->drained.wait_for(lock, std::chrono::milliseconds(300),
                           [&] { return state_->queue.empty() && !state_->busy; });
  state_->stopping = true;
  state_->work.notify_all();
}

void ConsoleEcho::Push(std::string text) noexcept {
  try {
    const std::lock_guard lock(state_->mutex);
    // An empty queue takes a text of any size, even above kBound.
    if (!state_->queue.empty() && state_->bytes + text.size() > kBound) {
      ++state_->dropped;
      return;
    }
    state_->bytes += text.size();
    state_->queue.push_back(std::move(text));
    state_->work.notify_one();
  } catch (...) {
    // Out of memory: the entry is still in the event log.
  }
}

}  // namespace pbx::platform::windows
