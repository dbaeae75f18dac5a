#include "platform/posix/service_control.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <time.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/post.hpp>

#include "platform/posix/child_process.hpp"
#include "platform/posix/owned_fd.hpp"
#include "platform/posix/program_path.hpp"
#include "platform/posix/systemd_unit.hpp"

namespace pbx::platform {
namespace posix {
namespace {

constexpr const char* kStartFailedStatus = "STATUS=Start failed; see the journal";

// Tells systemd about the service's state; a no-op when systemd does not listen.
void Notify(const char* state) noexcept {
  sd_notify(0, state);
}

// CLOCK_MONOTONIC in microseconds, as systemd compares a reload's start with
// the SIGHUP it sent.
std::uint64_t MonotonicMicroseconds() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

bool StartSucceeded(ServiceEvents& events) noexcept {
  try {
    return events.OnStart();
  } catch (...) {
    return false;
  }
}

}  // namespace

// The classic path is chosen only when it alone is executable; with neither executable, the merged
// path is still returned.
std::string SystemdSetup::DefaultSystemctl() {
  const std::string merged = "/usr/bin/systemctl";
  const std::string classic = "/bin/systemctl";
  if (::access(merged.c_str(), X_OK) != 0 && ::access(classic.c_str(), X_OK) == 0)
    return classic;
  return merged;
}

SystemdServiceControl::SystemdServiceControl(asio::io_context& io, SystemdSetup setup)
    : io_(io), setup_(std::move(setup)), signals_(io) {}

bool SystemdServiceControl::RegisterService() noexcept {
  try {
    const auto text = UnitFileText(Program());
    // Each step runs only if the one before it succeeded, so a failed reload leaves the unit
    // written but not enabled.
    return text && WriteUnit(*text) && Systemctl({"daemon-reload"}) == 0 &&
           Systemctl({"enable", std::string(kUnitName)}) == 0;
  } catch (...) {
    return false;
  }
}

bool SystemdServiceControl::UnregisterService() noexcept {
  try {
    if (Systemctl({"disable", std::string(kUnitName)}) != 0)
      return false;
    std::error_code ignored;
    const auto unit = setup_.unitFolder / kUnitName;
    std::filesystem::remove(unit, ignored);
    // This test decides the result, not the error from remove: a file already absent counts as
    // gone, while symlink_status does not follow links, so even a dangling link counts as still
    // there.
    const bool gone = !std::filesystem::exists(std::filesystem::symlink_status(unit));
    Systemctl({"daemon-reload"});
    return gone;
  } catch (...) {
    return false;
  }
}

bool SystemdServiceControl::QueryRunning() noexcept {
  try {
    return Systemctl({"is-active", "--quiet", std::string(kUnitName)}) == 0;
  } catch (...) {
    return false;
  }
}

bool SystemdServiceControl::StartDispatcher(ServiceEvents& events) noexcept {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  // An unset or empty NOTIFY_SOCKET means nobody waits for a readiness message, so nothing is
  // queued and the caller gets false.
  if (socket == nullptr || *socket == '\0')
    return false;
  try {
    asio::post(io_, [this, &events] { AnswerStart(events); });
  } catch (...) {
    return false;  // the process then ends, which systemd takes for a failed start
  }
  return true;
}

void SystemdServiceControl::AnswerStart(ServiceEvents& events) {
  if (StartSucceeded(events)) {
    Notify("READY=1");
    return;
  }
  // Ending the process is the answer systemd understands to a start that failed.
  Notify(kStartFailedStatus);
  try {
    events.OnStop();
  } catch (...) {
    // The service reports its own failures; none may escape into the loop.
  }
}

void SystemdServiceControl::WatchStopRequests(RunMode mode, ServiceEvents& events) {
  mode_ = mode;
  events_ = &events;
  if (watching_)
    return;
  signals_.add(SIGINT);
  signals_.add(SIGTERM);
  signals_.add(SIGHUP);
  watching_ = true;
  AwaitSignal();
}

void SystemdServiceControl::Shutdown() noexcept {
  // Cancelling cannot recall a handler already queued with success; the cleared flag makes that
  // one return without delivering or arming again.
  watching_ = false;
  asio::error_code ignored;
  signals_.cancel(ignored);
  signals_.clear(ignored);
}

void SystemdServiceControl::AwaitSignal() {
  signals_.async_wait([this](const asio::error_code& error, int signalNumber) {
    if (error || !watching_)
      return;
    // Armed again first, so that a request the handler does not end with is
    // followed by the next one.
    AwaitSignal();
    try {
      Deliver(signalNumber);
    } catch (...) {
      // The service reports its own failures; none may escape into the loop.
    }
  });
}

void SystemdServiceControl::Deliver(int signalNumber) {
  if (signalNumber == SIGHUP && mode_ == RunMode::kService)
    return Reload();
  if (signalNumber == SIGHUP)
    return events_->OnStopRequest(StopReason::kSessionEnding);
  if (mode_ == RunMode::kService) {
    Notify("STOPPING=1");
    return events_->OnStop();
  }
  events_->OnStopRequest(signalNumber == SIGINT ? StopReason::kFromWindow
                                                : StopReason::kTaskManager);
}

std::chrono::microseconds SystemdServiceControl::WatchdogInterval() const noexcept {
  std::uint64_t interval = 0;
  if (sd_watchdog_enabled(0, &interval) <= 0)
    return {};
  return std::chrono::microseconds(static_cast<std::int64_t>(interval));
}

void SystemdServiceControl::TellAlive() noexcept {
  Notify("WATCHDOG=1");
}

void SystemdServiceControl::TellStatus(std::string_view text) noexcept {
  try {
    std::string state = "STATUS=";
    for (const char c : text)
      state += c == '\n' || c == '\r' ? ' ' : c;
    Notify(state.c_str());
  } catch (...) {
    // A status that cannot be made is only not shown.
  }
}

// systemd holds the unit in "reloading" from RELOADING=1 until READY=1, so
// READY=1 follows whatever the reload made of the file: a refused file leaves
// the service running as it was.
void SystemdServiceControl::Reload() {
  const std::string reloading =
      "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(MonotonicMicroseconds());
  Notify(reloading.c_str());
  try {
    events_->OnReloadRequest();
  } catch (...) {
    // The service reports its own failures; none may escape into the loop.
  }
  Notify("READY=1");
}

int SystemdServiceControl::Systemctl(std::initializer_list<std::string> arguments) const {
  const std::vector<std::string> list(arguments);
  return RunAndWait(setup_.systemctl, list, setup_.commandBound);
}

std::string SystemdServiceControl::Program() const {
  return setup_.program.empty() ? ProgramPath() : setup_.program;
}

bool SystemdServiceControl::WriteUnit(const std::string& text) const {
  // The text goes to a .tmp file in the same folder, is synced and closed, and then renamed over
  // the unit, so a reader of the unit path finds the old text or the new one, not a part.
  const auto unit = setup_.unitFolder / kUnitName;
  auto temporary = unit;
  temporary += ".tmp";
  {
    OwnedFd fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    // The unit must stay readable for systemd whatever this process's umask.
    const bool written = fd.Valid() && ::fchmod(fd.Get(), 0644) == 0 &&
                         WriteAll(fd.Get(), text.data(), text.size()) && ::fsync(fd.Get()) == 0;
    if (!written) {
      if (fd.Valid())
        ::unlink(temporary.c_str());
      return false;
    }
  }
  if (::rename(temporary.c_str(), unit.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace posix

std::unique_ptr<ServiceControl> MakeServiceControl(asio::io_context& io) {
  return std::make_unique<posix::SystemdServiceControl>(io, posix::SystemdSetup{});
}

}  // namespace pbx::platform
