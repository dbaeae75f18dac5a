// Builds this platform's parts, hands them to the service and runs the loop.
#include <cstdio>
#include <exception>

#include <asio/io_context.hpp>

#include "platform/application.hpp"
#include "platform/clock.hpp"
#include "platform/event_log.hpp"
#include "platform/file_system.hpp"
#include "platform/ini_reader.hpp"
#include "platform/service_control.hpp"
#include "platform/terminal.hpp"
#include "platform/user_interface.hpp"
#include "service/service.hpp"

int main(int argc, char** argv) {
  try {
    pbx::platform::PrepareProcess();
    asio::io_context io(1);
    auto eventLog = pbx::platform::MakeEventLog();
    auto userInterface = pbx::platform::MakeUserInterface(io);
    auto application = pbx::platform::MakeApplication(argc, argv);
    auto serviceControl = pbx::platform::MakeServiceControl(io);
    auto fileSystem = pbx::platform::MakeFileSystem();
    auto clock = pbx::platform::MakeClock();
    auto random = pbx::platform::MakeRandom();
    auto terminal = pbx::platform::MakeTerminal();
    pbx::Service service(
        io, {*eventLog, *userInterface, *application, *serviceControl, *fileSystem, *clock, *random,
             [] { return pbx::platform::MakeIniReader(); }, *terminal});
    service.Load();
    if (!service.Ended())
      io.run();
    return service.ExitStatus();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "pbxcollector: %s\n", failure.what());
    return 2;
  }
}
