#include "health/status_writer.hpp"

#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/run_time_error.hpp"
#include "platform/new_file.hpp"

namespace pbx {
namespace {

std::filesystem::path PathOf(const std::string& utf8) {
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

}  // namespace

void WriteReplacing(const std::string& path, const std::string& text) {
  const std::filesystem::path target = PathOf(path);
  std::filesystem::path temporary = target;
  temporary += ".tmp";
  std::error_code ec;
  // Whatever has the name goes first, a link or a FIFO put there included, so
  // that the file made next is a new one of our own.
  std::filesystem::remove(temporary, ec);
  try {
    platform::WriteNewFile(path + ".tmp", text);
  } catch (const std::exception& failure) {
    // The system's reason, so that a full disk or a missing folder says so.
    throw SystemError("Cannot write the status file: " + std::string(failure.what()));
  }
  std::filesystem::rename(temporary, target, ec);
  if (ec)
    throw SystemError("Cannot rename the status file to " + path + ": " + ec.message());
}

struct StatusWriter::State {
  std::string path;
  Outcome outcome;
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::string> pending;
  bool writing = false;
  bool stopping = false;
  bool released = false;

  void Run() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return pending.has_value() || stopping; });
      if (!pending)
        return;
      std::string text = std::move(*pending);
      pending.reset();
      writing = true;
      lock.unlock();
      std::string failure;
      try {
        WriteReplacing(path, text);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      lock.lock();
      writing = false;
      // Under the lock, so that once Finish has returned no outcome is told.
      if (!released) {
        try {
          outcome(failure);
        } catch (...) {
          // The outcome only posts to the loop; the writer goes on whatever it does.
        }
      }
      changed.notify_all();
    }
  }
};

StatusWriter::StatusWriter(std::string path, Outcome outcome) : state_(std::make_shared<State>()) {
  state_->path = std::move(path);
  state_->outcome = std::move(outcome);
  // The thread shares the state, so one let go at the end never outlives it.
  std::thread([state = state_] { state->Run(); }).detach();
}

StatusWriter::~StatusWriter() {
  Finish({}, std::chrono::seconds(1));
}

void StatusWriter::Hand(std::string text) noexcept {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping)
      return;
    state_->pending = std::move(text);
  }
  state_->changed.notify_all();
}

void StatusWriter::Finish(std::string text, std::chrono::milliseconds bound) noexcept {
  std::unique_lock lock(state_->mutex);
  if (state_->stopping)
    return;
  if (!text.empty())
    state_->pending = std::move(text);
  state_->stopping = true;
  state_->changed.notify_all();
  state_->changed.wait_for(lock, bound,
                           [&] { return !state_->pending.has_value() && !state_->writing; });
  // Whatever comes of a write still running, nobody waits for its outcome now.
  state_->released = true;
}

}  // namespace pbx
