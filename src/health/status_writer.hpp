#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace pbx {

/// Writes the status file on a thread of its own, so that a slow disk, or a
/// path that blocks (a FIFO put there), never holds the loop. The text is
/// written to "<path>.tmp", whatever had that name removed first (a link is
/// never followed), then renamed over the path. The latest text handed over
/// wins: one not yet written when another comes is dropped.
class StatusWriter {
 public:
  /// Called on the writer's thread after each write: an empty description for
  /// success, else what failed.
  using Outcome = std::function<void(const std::string& failure)>;

  StatusWriter(std::string path, Outcome outcome);
  /// Finish with no last text and a bound of one second.
  ~StatusWriter();
  StatusWriter(const StatusWriter&) = delete;
  StatusWriter& operator=(const StatusWriter&) = delete;

  /// Hands `text` to the writer. Never blocks on the writing; never throws.
  void Hand(std::string text) noexcept;

  /// Hands `text` (when not empty) as the last, waits at most `bound` for
  /// everything handed over to be written, and lets the thread go: a thread
  /// stuck in the system ends with the process. Never throws.
  void Finish(std::string text, std::chrono::milliseconds bound) noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

/// Writes `text` to `path` as the writer does, on the calling thread. Throws
/// RunTimeError 512 naming the file and the system's reason: "Cannot write the
/// status file: Can't create <path>.tmp: <reason>" (or "Can't write",
/// "Can't close"), "Cannot rename the status file to <path>: <reason>".
void WriteReplacing(const std::string& path, const std::string& text);

}  // namespace pbx
