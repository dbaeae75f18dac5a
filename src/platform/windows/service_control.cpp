// The service control on Windows: registration with the service manager, the
// dispatcher that delivers its start and stop, and the console's close
// requests in the modes run by hand.
#include "platform/service_control.hpp"

#include "platform/windows/console_output.hpp"
#include "platform/windows/console_watch.hpp"
#include "platform/windows/service_dispatcher.hpp"
#include "platform/windows/service_registration.hpp"

namespace pbx::platform {
namespace {

class WindowsServiceControl final : public ServiceControl {
 public:
  explicit WindowsServiceControl(asio::io_context& io)
      : dispatcher_(windows::ServiceDispatcher::Make(io)), console_(io) {}
  ~WindowsServiceControl() override { Shutdown(); }

  bool RegisterService() noexcept override { return windows::RegisterWithServiceManager(); }
  bool UnregisterService() noexcept override { return windows::UnregisterFromServiceManager(); }
  bool QueryRunning() noexcept override { return windows::ServiceRunning(); }
  std::string FailureAdvice() const override { return windows::FailureAdvice(); }

  // Without the service manager the program was started by hand: a
  // double-click, a shortcut, or typed without a switch.
  bool StartDispatcher(ServiceEvents& events) override {
    if (dispatcher_->Start(events))
      return true;
    windows::TellPerson(
        "pbxcollector runs as a Windows service, started by the service manager.",
        "Install it with its MSI package, or with pbxcollector --install from an elevated "
        "prompt, then start it in Services. To run it by hand, type pbxcollector --debug at a "
        "prompt. pbxcollector --help lists the switches.");
    return false;
  }

  void WatchStopRequests(RunMode mode, ServiceEvents& events) override {
    if (mode == RunMode::kInteractive || mode == RunMode::kDebug)
      console_.Start(events);
  }

  void Shutdown() noexcept override {
    console_.Stop();
    dispatcher_->Stop();
  }

 private:
  std::shared_ptr<windows::ServiceDispatcher> dispatcher_;
  windows::ConsoleWatch console_;
};

}  // namespace

std::unique_ptr<ServiceControl> MakeServiceControl(asio::io_context& io) {
  return std::make_unique<WindowsServiceControl>(io);
}

}  // namespace pbx::platform
