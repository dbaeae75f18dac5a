#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace asio {
class io_context;
}

namespace pbx::platform {

/// Why the service is asked to unload, numbered as the form's StopAllowed
/// numbers its reasons. A request may carry any other number: the service
/// takes it as an unknown reason.
enum class StopReason : std::int16_t {
  kFromWindow = 0,      // the window was closed (or Ctrl+C on the terminal)
  kFromCode = 1,        // the service's own code asked for it
  kSessionEnding = 2,   // the session is ending: log-off or system shutdown
  kTaskManager = 3,     // the program is being closed from outside
  kMdiFormClosing = 4,  // the parent of a multiple-document window is closing
  kOwnerClosing = 5,    // the owner window is closing
};

/// The service's answers to what the operating system asks of it. Every call
/// arrives on the loop's thread, one at a time.
class ServiceEvents {
 public:
  virtual ~ServiceEvents() = default;
  /// The start event: returns true when the service is ready to collect.
  virtual bool OnStart() = 0;
  /// The stop event of the service manager.
  virtual void OnStop() = 0;
  /// The status the process ends with, as it stands now: 0 for an ordinary end,
  /// non-zero after a failure (78 for a start that failed because of the
  /// settings). The service manager is told it after a failed start.
  virtual int ExitStatus() const = 0;
  /// A request to unload for `reason`.
  virtual void OnStopRequest(StopReason reason) = 0;
  /// The service manager asks the running service to read its settings again
  /// (SIGHUP under systemd, SERVICE_CONTROL_PARAMCHANGE on Windows). Only in
  /// service mode; the service manager is told once it has been handled.
  virtual void OnReloadRequest() = 0;
};

/// How the process runs once the command line has been read.
enum class RunMode { kService, kInteractive, kDebug, kOneShot };

/// Registration with the service manager (the SCM on Windows, systemd on Linux),
/// and delivery of its start and stop requests.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;

  /// Registers the service (and its event source). True on success; never throws.
  virtual bool RegisterService() noexcept = 0;
  /// Removes the registration. True on success; never throws.
  virtual bool UnregisterService() noexcept = 0;
  /// True while the service manager reports the service running; never throws.
  virtual bool QueryRunning() noexcept = 0;
  /// Why the last RegisterService or UnregisterService failed and what to do,
  /// in words for the person at the install or remove box ("The service is
  /// already installed."); empty when it did not fail or the platform has no
  /// more to say than the entry. Never throws.
  virtual std::string FailureAdvice() const { return {}; }

  /// Hands the process to the service manager. True: the manager took it, and
  /// its start and stop requests will reach `events` on the loop; the start's
  /// answer is reported back to the manager. False: the process was not started
  /// by the manager. Throws RunTimeError when the hand-over itself fails.
  virtual bool StartDispatcher(ServiceEvents& events) = 0;

  /// Routes the system's other unload requests (signals, console and session
  /// events, the window's close) for `mode` to `events` through the loop.
  virtual void WatchStopRequests(RunMode mode, ServiceEvents& events) = 0;

  /// Stops all watching, so the loop can end. Never throws.
  virtual void Shutdown() noexcept = 0;

  /// How often the service manager wants to hear that the service is alive
  /// (systemd's WatchdogSec=, told in WATCHDOG_USEC); zero when nothing
  /// watches, as on Windows, whose service manager has no such watch. Never
  /// throws.
  virtual std::chrono::microseconds WatchdogInterval() const noexcept { return {}; }
  /// Tells the manager the service is alive (WATCHDOG=1). Never throws.
  virtual void TellAlive() noexcept {}
  /// Shows `text` (one line) as the service's status where the manager shows
  /// one (STATUS=, in `systemctl status`). Never throws.
  virtual void TellStatus(std::string_view text) noexcept { static_cast<void>(text); }
};

/// The service control of this platform, delivering its events through `io`.
std::unique_ptr<ServiceControl> MakeServiceControl(asio::io_context& io);

}  // namespace pbx::platform
