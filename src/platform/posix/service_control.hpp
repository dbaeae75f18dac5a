#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "platform/service_control.hpp"

namespace pbx::platform::posix {

/// Where the systemd service control finds its parts; the defaults are the
/// system's own.
struct SystemdSetup {
  /// The folder of the system's own units.
  std::filesystem::path unitFolder = "/etc/systemd/system";
  /// The systemctl program, run directly (never through a shell).
  std::string systemctl = DefaultSystemctl();
  /// The program the unit starts; empty: this process's own program file.
  std::string program;
  /// How long one systemctl run may take before it is killed as failed.
  std::chrono::milliseconds commandBound{60000};

  /// /usr/bin/systemctl, or /bin/systemctl where only that one exists.
  static std::string DefaultSystemctl();
};

/// The service control under systemd. Registration is a unit file plus
/// `systemctl daemon-reload` and `enable`; the start request is the process's
/// start by systemd as a notify service, answered with READY=1; the stop
/// request is SIGTERM.
class SystemdServiceControl final : public ServiceControl {
 public:
  SystemdServiceControl(asio::io_context& io, SystemdSetup setup);

  /// Writes the unit into the unit folder (replacing an older one at once, never
  /// leaving half a file), then daemon-reload, then enable. True only when all of
  /// it succeeded; stops at the first failure.
  bool RegisterService() noexcept override;
  /// `systemctl disable`, then deletes the unit file, then daemon-reload. True
  /// when disable succeeded and the file is gone; a failing disable leaves the
  /// file, so the removal can be repeated.
  bool UnregisterService() noexcept override;
  /// `systemctl is-active --quiet`: true for its exit status 0.
  bool QueryRunning() noexcept override;

  /// False when systemd did not start the process as a notify service
  /// (NOTIFY_SOCKET unset), or when the start cannot be posted (out of memory).
  /// Otherwise posts the start to the loop and returns true; the start's
  /// answer goes to systemd as READY=1, or as a status text followed by
  /// `events.OnStop()`, which ends the process. Never throws.
  bool StartDispatcher(ServiceEvents& events) noexcept override;

  /// Watches SIGINT, SIGTERM and SIGHUP on the loop, each time again after it
  /// arrived. Service mode: SIGTERM and SIGINT are the stop request (STOPPING=1
  /// goes to systemd first); otherwise SIGINT is the window's close
  /// (kFromWindow) and SIGTERM the close from outside (kTaskManager). SIGHUP is
  /// the reload request in service mode (`RELOADING=1` with `MONOTONIC_USEC=`
  /// to systemd, `events.OnReloadRequest()`, then `READY=1`), the session's
  /// end (kSessionEnding) in the others. A second call only changes `mode` and
  /// `events`. Throws asio::system_error when a signal cannot be watched.
  void WatchStopRequests(RunMode mode, ServiceEvents& events) override;

  /// Stops watching and gives the signals back to their default handling.
  void Shutdown() noexcept override;

  /// WATCHDOG_USEC when it is set for this process (sd_watchdog_enabled).
  std::chrono::microseconds WatchdogInterval() const noexcept override;
  /// WATCHDOG=1; a no-op when systemd does not listen.
  void TellAlive() noexcept override;
  /// STATUS=`text`, its line ends made blanks; a no-op when systemd does not
  /// listen.
  void TellStatus(std::string_view text) noexcept override;

 private:
  int Systemctl(std::initializer_list<std::string> arguments) const;
  std::string Program() const;
  bool WriteUnit(const std::string& text) const;
  void AwaitSignal();
  void Deliver(int signalNumber);
  void Reload();
  void AnswerStart(ServiceEvents& events);

  asio::io_context& io_;
  SystemdSetup setup_;
  asio::signal_set signals_;
  RunMode mode_ = RunMode::kService;
  ServiceEvents* events_ = nullptr;
  bool watching_ = false;
};

}  // namespace pbx::platform::posix
