#pragma once

#include <windows.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace pbx::platform {
class ServiceEvents;
}

namespace pbx::platform::windows {

/// The process's link to the service manager: StartServiceCtrlDispatcherW on a
/// thread of its own, the service's main function and its control handler.
/// They run on the manager's threads and reach the service only by posting
/// into the loop; the start waits there for the service's answer. One per
/// process, made through Make.
class ServiceDispatcher : public std::enable_shared_from_this<ServiceDispatcher> {
 public:
  /// Makes the process's dispatcher, the one the manager's calls reach.
  static std::shared_ptr<ServiceDispatcher> Make(asio::io_context& io);
  /// Only for Make: the dispatcher must be owned by a shared_ptr.
  explicit ServiceDispatcher(asio::io_context& io);
  ServiceDispatcher(const ServiceDispatcher&) = delete;
  ServiceDispatcher& operator=(const ServiceDispatcher&) = delete;
  ~ServiceDispatcher();

  /// Hands the process to the service manager and waits (at most kHandOverWait)
  /// until the manager calls the service's main function. True: it did; the
  /// start event follows on the loop. False: the process was not started by the
  /// manager (the call failed with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, or
  /// the manager did not call back in time). Throws RunTimeError for any other
  /// failure of the hand-over. Call once.
  bool Start(ServiceEvents& events);

  /// Reports the service stopped (with the failed start's exit code, if any)
  /// and lets the dispatcher thread end. Never throws; later calls do nothing.
  void Stop() noexcept;

 private:
  static void WINAPI ServiceMain(DWORD argc, LPWSTR* argv);
  static DWORD WINAPI ControlHandler(DWORD control, DWORD eventType, void* eventData,
                                     void* context);
  void RunServiceMain();
  // Runs the start on the loop and waits for its answer: 0 when the service is
  // ready, else the service-specific exit code of the failure.
  DWORD AwaitStart();
  void OnControl(DWORD control);
  void OnParamChange();
  void ReportStatus(DWORD state, DWORD waitHint = 0);

  asio::io_context& io_;
  ServiceEvents* events_ = nullptr;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepLoop_;
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;          // the manager called the service's main function
  bool dispatcherEnded_ = false;  // StartServiceCtrlDispatcherW returned
  DWORD handOverError_ = ERROR_SUCCESS;
  bool abandoned_ = false;  // Stop ran; nothing more reaches the loop
  bool stopRequested_ = false;
  bool startFailed_ = false;
  DWORD startExitCode_ = 1;  // the failed start's service-specific exit code
  SERVICE_STATUS_HANDLE statusHandle_ = nullptr;
  SERVICE_STATUS status_{};
};

}  // namespace pbx::platform::windows
