#include "platform/windows/service_dispatcher.hpp"

#include <asio/post.hpp>
#include <chrono>
#include <exception>
#include <future>

#include "platform/service_control.hpp"
#include "platform/windows/names.hpp"
#include "platform/windows/system_error.hpp"

namespace pbx::platform::windows {
namespace {

using namespace std::chrono_literals;

// The manager connects at once when it started the process; a process started
// by hand fails at once on Windows, but may wait forever elsewhere (Wine).
constexpr auto kHandOverWait = 5s;
// How long Stop waits for StartServiceCtrlDispatcherW to return.
constexpr auto kDispatcherEndWait = 5s;
// While the start runs, the manager is told every so often that it advances.
constexpr auto kStartProgressEvery = 2s;
constexpr DWORD kStartWaitHint = 10000;
constexpr DWORD kStopWaitHint = 30000;
// The service-specific exit code of a start that failed when the service gave
// none of its own (the loop ended before it answered).
constexpr DWORD kStartFailedExitCode = 1;

// The manager calls the service's main function and its control handler with
// no way to pass an object: they find the process's one dispatcher here.
std::mutex theDispatcherMutex;
std::weak_ptr<ServiceDispatcher> theDispatcher;

std::shared_ptr<ServiceDispatcher> TheDispatcher() {
  const std::lock_guard lock(theDispatcherMutex);
  return theDispatcher.lock();
}

}  // namespace

std::shared_ptr<ServiceDispatcher> ServiceDispatcher::Make(asio::io_context& io) {
  auto dispatcher = std::make_shared<ServiceDispatcher>(io);
  const std::lock_guard lock(theDispatcherMutex);
  theDispatcher = dispatcher;
  return dispatcher;
}

ServiceDispatcher::ServiceDispatcher(asio::io_context& io) : io_(io) {
  status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
}

ServiceDispatcher::~ServiceDispatcher() {
  Stop();
}

bool ServiceDispatcher::Start(ServiceEvents& events) {
  events_ = &events;
  // The loop must not run dry before the manager's start event reaches it.
  keepLoop_.emplace(io_.get_executor());
  thread_ = std::thread([self = shared_from_this()] {
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(kServiceName), &ServiceMain},
                                    {nullptr, nullptr}};
    const DWORD error = StartServiceCtrlDispatcherW(table) ? ERROR_SUCCESS : GetLastError();
    const std::lock_guard lock(self->mutex_);
    self->dispatcherEnded_ = true;
    if (!self->entered_)
      self->handOverError_ = error;
    self->changed_.notify_all();
  });
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, kHandOverWait, [this] {
    return entered_ || dispatcherEnded_ || handOverError_ != ERROR_SUCCESS;
  });
  const DWORD error = handOverError_;
  const bool taken = entered_ && error == ERROR_SUCCESS;
  lock.unlock();
  if (taken)
    return true;
  Stop();
  if (error == ERROR_SUCCESS || error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
    return false;
  throw OsFailure("StartServiceCtrlDispatcherW", "MorvantiTCPServerService", error);
}

void ServiceDispatcher::Stop() noexcept {
  std::unique_lock lock(mutex_);
  if (abandoned_)
    return;
  abandoned_ = true;
  const bool reportStopped = statusHandle_ != nullptr;
  lock.unlock();
  if (reportStopped)
    ReportStatus(SERVICE_STOPPED);
  lock.lock();
  // Told that its service stopped, the dispatcher returns; when the manager
  // never called back it may never return, and its thread ends with the process.
  bool ended = dispatcherEnded_;
  if (!ended && reportStopped) {
    ended = changed_.wait_for(lock, kDispatcherEndWait, [this] { return dispatcherEnded_; });
  }
  lock.unlock();
  if (thread_.joinable()) {
    if (ended) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  keepLoop_.reset();
}

void WINAPI ServiceDispatcher::ServiceMain(DWORD, LPWSTR*) {
  if (const auto self = TheDispatcher())
    self->RunServiceMain();
}

DWORD WINAPI ServiceDispatcher::ControlHandler(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      if (const auto self = TheDispatcher())
        self->OnControl(control);
      return NO_ERROR;
    case SERVICE_CONTROL_PARAMCHANGE:
      if (const auto self = TheDispatcher())
        self->OnParamChange();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void ServiceDispatcher::RunServiceMain() {
  SERVICE_STATUS_HANDLE handle =
      RegisterServiceCtrlHandlerExW(kServiceName, &ControlHandler, nullptr);
  bool tooLate = false;
  {
    const std::lock_guard lock(mutex_);
    if (handle == nullptr) {
      handOverError_ = GetLastError();
      changed_.notify_all();
      return;
    }
    statusHandle_ = handle;
    // Called back after the process gave up on the manager: only say so.
    tooLate = abandoned_;
    startFailed_ = tooLate;
    entered_ = !tooLate;
    changed_.notify_all();
  }
  if (tooLate)
    return ReportStatus(SERVICE_STOPPED);
  ReportStatus(SERVICE_START_PENDING, kStartWaitHint);
  const DWORD exitCode = AwaitStart();
  if (exitCode == 0)
    return ReportStatus(SERVICE_RUNNING);
  // The stop that follows a failed start reports the service stopped once the
  // service has unloaded, with the failure's exit code.
  {
    const std::lock_guard lock(mutex_);
    startFailed_ = true;
    startExitCode_ = exitCode;
  }
  ServiceEvents* events = events_;
  asio::post(io_, [events] { events->OnStop(); });
}

DWORD ServiceDispatcher::AwaitStart() {
  auto answer = std::make_shared<std::promise<DWORD>>();
  std::future<DWORD> started = answer->get_future();
  ServiceEvents* events = events_;
  asio::post(io_, [events, answer] {
    DWORD exitCode = kStartFailedExitCode;
    try {
      if (events->OnStart()) {
        exitCode = 0;
      } else if (const int status = events->ExitStatus(); status > 0) {
        exitCode = static_cast<DWORD>(status);
      }
    } catch (...) {
      exitCode = kStartFailedExitCode;
    }
    answer->set_value(exitCode);
  });
  while (started.wait_for(kStartProgressEvery) != std::future_status::ready) {
    ReportStatus(SERVICE_START_PENDING, kStartWaitHint);
  }
  try {
    return started.get();
  } catch (const std::exception&) {
    return kStartFailedExitCode;  // the loop ended without running the start
  }
}

void ServiceDispatcher::OnControl(DWORD) {
  {
    const std::lock_guard lock(mutex_);
    if (stopRequested_ || abandoned_)
      return;
    stopRequested_ = true;
  }
  ReportStatus(SERVICE_STOP_PENDING, kStopWaitHint);
  ServiceEvents* events = events_;
  asio::post(io_, [events] { events->OnStop(); });
}

// `sc control <service> paramchange`: the settings are read again on the
// loop, as SIGHUP does under systemd.
void ServiceDispatcher::OnParamChange() {
  {
    const std::lock_guard lock(mutex_);
    if (stopRequested_ || abandoned_)
      return;
  }
  ServiceEvents* events = events_;
  asio::post(io_, [events] {
    try {
      events->OnReloadRequest();
    } catch (...) {
      // The service reports its own failures; none may escape into the loop.
    }
  });
}

void ServiceDispatcher::ReportStatus(DWORD state, DWORD waitHint) {
  const std::lock_guard lock(mutex_);
  if (statusHandle_ == nullptr || status_.dwCurrentState == SERVICE_STOPPED)
    return;
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  status_.dwCurrentState = state;
  status_.dwControlsAccepted =
      state == SERVICE_RUNNING
          ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PARAMCHANGE
          : 0;
  status_.dwCheckPoint = pending ? status_.dwCheckPoint + 1 : 0;
  status_.dwWaitHint = pending ? waitHint : 0;
  if (state == SERVICE_STOPPED && startFailed_) {
    status_.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    status_.dwServiceSpecificExitCode = startExitCode_;
  }
  SetServiceStatus(statusHandle_, &status_);
}

}  // namespace pbx::platform::windows
