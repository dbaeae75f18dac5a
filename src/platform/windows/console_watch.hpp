#pragma once

#include <asio/io_context.hpp>
#include <memory>

namespace pbx::platform {
class ServiceEvents;
}

namespace pbx::platform::windows {

struct ConsoleWatchState;

/// The console's close requests as unload requests, for a process run by hand
/// (interactive and debug modes):
/// - Ctrl+C, Ctrl+Break and the closing of the console window: kTaskManager,
///   the program being closed from outside. For the console window Windows ends the
///   process once the handler returns, so the handler waits (a few seconds at
///   most) until Stop, the end of the service's unload.
/// - Log-off and system shutdown: kSessionEnding, which the service refuses and
///   logs.
///   Windows ends the process regardless, and delivers these two only to a
///   process that has not loaded user32, which this one always has: the window
///   of the interactive mode sees the session's end instead.
/// A service gets its stop and the system's shutdown from the service manager
/// and the log-offs of users do not concern it, so service mode watches nothing.
class ConsoleWatch {
 public:
  explicit ConsoleWatch(asio::io_context& io);
  ~ConsoleWatch();
  ConsoleWatch(const ConsoleWatch&) = delete;
  ConsoleWatch& operator=(const ConsoleWatch&) = delete;

  /// Starts delivering the console's requests to `events` through the loop.
  /// Throws RunTimeError when the handler cannot be installed.
  void Start(ServiceEvents& events);

  /// Stops delivering and releases a waiting close handler. Never throws.
  void Stop() noexcept;

 private:
  std::shared_ptr<ConsoleWatchState> state_;
};

}  // namespace pbx::platform::windows
