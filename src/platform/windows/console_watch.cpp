#include "platform/windows/console_watch.hpp"

#include <windows.h>

#include <asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/service_control.hpp"
#include "platform/windows/system_error.hpp"

namespace pbx::platform::windows {

struct ConsoleWatchState {
  explicit ConsoleWatchState(asio::io_context& loop) : io(loop) {}
  asio::io_context& io;
  std::mutex mutex;
  std::condition_variable stopped;
  ServiceEvents* events = nullptr;
  bool watching = false;
};

namespace {

using namespace std::chrono_literals;

// Windows gives a closing console's process about five seconds.
constexpr auto kCloseWait = 4500ms;

// The console calls its handlers with no way to pass an object: the handler
// finds the watch here.
std::mutex theWatchMutex;
std::shared_ptr<ConsoleWatchState> theWatch;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  std::shared_ptr<ConsoleWatchState> state;
  {
    const std::lock_guard lock(theWatchMutex);
    state = theWatch;
  }
  if (!state)
    return FALSE;
  StopReason reason = StopReason::kTaskManager;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      reason = StopReason::kTaskManager;
      break;
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      reason = StopReason::kSessionEnding;
      break;
    default:
      return FALSE;
  }
  std::unique_lock lock(state->mutex);
  // An unload already under way owns the ending; a further request is dropped.
  if (!state->watching)
    return TRUE;
  ServiceEvents* events = state->events;
  asio::post(state->io, [events, reason] { events->OnStopRequest(reason); });
  if (event == CTRL_CLOSE_EVENT) {
    state->stopped.wait_for(lock, kCloseWait, [&] { return !state->watching; });
  }
  return TRUE;
}

}  // namespace

ConsoleWatch::ConsoleWatch(asio::io_context& io)
    : state_(std::make_shared<ConsoleWatchState>(io)) {}

ConsoleWatch::~ConsoleWatch() {
  Stop();
}

void ConsoleWatch::Start(ServiceEvents& events) {
  {
    const std::lock_guard lock(state_->mutex);
    state_->events = &events;
    state_->watching = true;
  }
  {
    const std::lock_guard lock(theWatchMutex);
    theWatch = state_;
  }
  // The program has no console of its own (GUI subsystem): run by hand from a
  // prompt, it joins the prompt's console, so that Ctrl+C there reaches it.
  // Started any other way there is none to join, and nothing to watch.
  AttachConsole(ATTACH_PARENT_PROCESS);
  if (!SetConsoleCtrlHandler(&OnConsoleEvent, TRUE)) {
    const DWORD error = GetLastError();
    Stop();
    throw OsFailure("SetConsoleCtrlHandler", "of this program", error);
  }
}

void ConsoleWatch::Stop() noexcept {
  bool wasWatching = false;
  {
    const std::lock_guard lock(state_->mutex);
    wasWatching = state_->watching;
    state_->watching = false;
  }
  state_->stopped.notify_all();
  if (!wasWatching)
    return;
  SetConsoleCtrlHandler(&OnConsoleEvent, FALSE);
  const std::lock_guard lock(theWatchMutex);
  if (theWatch == state_)
    theWatch.reset();
}

}  // namespace pbx::platform::windows
