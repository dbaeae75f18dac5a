#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace pbx::platform::windows {

/// Copies texts, in the order they came, to a console or file handle from a
/// thread of its own, so that a console that stops taking output (a selection
/// held in QuickEdit mode, Ctrl+S) holds only that thread, never the loop. The
/// queue is bounded in bytes: a text that does not fit is dropped whole, and
/// the next one written says how many were.
class ConsoleEcho {
 public:
  /// The bytes the queue holds: a few thousand entries, a few seconds' burst.
  static constexpr std::size_t kBound = 256 * 1024;

  /// Writes to `out`, which the process keeps open. Throws std::system_error
  /// when the thread cannot be started.
  explicit ConsoleEcho(HANDLE out);
  /// Waits at most 300 ms for what is queued, then leaves the rest to the
  /// thread, which holds nothing of this object.
  ~ConsoleEcho();
  ConsoleEcho(const ConsoleEcho&) = delete;
  ConsoleEcho& operator=(const ConsoleEcho&) = delete;

  /// Queues `text` (UTF-8, lines ended by '\n'). Never blocks; never throws.
  void Push(std::string text) noexcept;

 private:
  struct State;
  static void Run(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace pbx::platform::windows
