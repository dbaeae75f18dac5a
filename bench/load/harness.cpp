// pbx_load_harness: the network intake and the capture files on one loop, as
// the collector runs them, for the load generator to play against before (or
// besides) the service binary. Ends on SIGINT or SIGTERM, closing and
// finalising the files.
//
//   pbx_load_harness --port 5005 --data DIR --tcp 50 --udp 1 [--first-site 1]
//                    [--append-return 1] [--max-count 0] [--file-interval 0]
//                    [--disconnect-interval 0] [--framing chunk|line]

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>

#include "capture/output_files.hpp"
#include "capture/record_writer.hpp"
#include "capture/rotation.hpp"
#include "config/settings.hpp"
#include "config/site_table.hpp"
#include "core/reporting.hpp"
#include "intake/network_intake.hpp"
#include "intake/socket_control.hpp"
#include "load_sites.hpp"
#include "named_arguments.hpp"
#include "platform/clock.hpp"
#include "platform/event_log.hpp"
#include "platform/file_system.hpp"
#include "platform/user_interface.hpp"
#include "service/ticker.hpp"
#include "support/site_addresses.hpp"

namespace {

// Exits with status 2, while a failed start returns 1. Since it never returns, callers may use the
// value they have just tested without an else.
[[noreturn]] void Usage(const std::string& problem) {
  std::cerr << "pbx_load_harness: " << problem << "\n"
            << "usage: pbx_load_harness --port P --data DIR --tcp N --udp M [--first-site F]\n"
               "         [--append-return 0|1] [--max-count C] [--file-interval S]\n"
               "         [--disconnect-interval S] [--framing chunk|line]\n";
  std::exit(2);
}

// Takes the option out of the map as it reads it, so that main can tell unknown options by what is
// left over. The fallback serves only an absent option; text that atoi can't read as a number
// gives 0.
int Number(std::map<std::string, std::string>& given, const char* name, int fallback) {
  const auto found = given.find(name);
  if (found == given.end())
    return fallback;
  const int value = std::atoi(found->second.c_str());
  given.erase(found);
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pbx;
  auto given = load::NamedArguments(argc, argv, Usage);
  const int port = Number(given, "port", 5005);
  const load::SitePlan plan{Number(given, "first-site", 1), Number(given, "tcp", 0),
                            Number(given, "udp", 0)};
  Settings settings;
  settings.lineEnd = Number(given, "append-return", 1) != 0 ? "\r\n" : "";
  settings.maxCount = static_cast<std::int16_t>(Number(given, "max-count", 0));
  settings.fileInterval = Number(given, "file-interval", 0);
  settings.disconnectInterval = Number(given, "disconnect-interval", 0);
  if (const auto framing = given.find("framing"); framing != given.end()) {
    const auto parsed = ParseFraming(framing->second);
    if (!parsed)
      Usage("--framing is chunk or line");
    settings.framing.framing = *parsed;
    given.erase(framing);
  }
  const auto data = given.find("data");
  if (data == given.end())
    Usage("--data is needed");
  const std::string dataFolder = data->second + "/";
  given.erase(data);
  // Works only after every known option has been taken out above; a new option has to be read
  // before this point or it is refused as unknown.
  if (!given.empty())
    Usage("unknown option --" + given.begin()->first);

  asio::io_context io;
  auto eventLog = platform::MakeEventLog();
  auto infoLabel = platform::MakeUserInterface(io);
  auto fso = platform::MakeFileSystem();
  auto clock = platform::MakeClock();
  // From here on each object is built from ones declared above it. Destruction runs in reverse, so
  // the timers and the intake go before the writer, the files and the loop they were given.
  Reporting reporting(*eventLog, *infoLabel, "");
  SiteTable sites;
  OutputFileTable files(*fso, *clock, reporting, sites, dataFolder);
  Rotation finaliser(*fso, reporting, files, dataFolder);
  RecordWriter writer(reporting, files, finaliser, settings);
  NetworkIntake intake(io, reporting, *infoLabel, sites, writer, *clock);
  // The tick reads the interval from settings each time it runs, by reference, so settings has to
  // outlive both timers.
  Ticker rotationTimer_(io, [&] { finaliser.FileTimerTick(settings.fileInterval); });
  Ticker disconnectTimer_(io, [&] { intake.DisconnectTimerTick(settings.disconnectInterval); });

  try {
    // With first 1, 50 TCP sites and 1 UDP site this runs from 1 to 51, and only 51 is UDP. Just
    // the TCP sites get a socket element, tagged with the site number as text. A plan without
    // sites skips the loop.
    for (int site = plan.first; site <= plan.LastSite(); ++site) {
      sites.byAddress[testing::SiteAddress(site)] = std::to_string(site);
      if (!plan.IsUdp(site)) {
        intake.Sockets().CreateElement(static_cast<std::int16_t>(site));
        intake.Sockets().SetTag(static_cast<std::int16_t>(site), std::to_string(site));
      }
      if (site > sites.maxSite)
        sites.maxSite = static_cast<std::int16_t>(site);
    }
    // Comes after the loop because it is handed the site table, which is filled there.
    files.Framing().Configure(sites, settings.framing);
    if (!fso->FolderExists(dataFolder))
      fso->CreateFolder(dataFolder);
    // Done before Listen and Bind, while no connection of this run can have a file open.
    finaliser.RenameFiles();
    // Gives the finisher a way to hand functions to the loop: they are queued, and run inside
    // io.run() on the main thread rather than on the caller's.
    files.Finisher().Start([&io](std::function<void()> f) { asio::post(io, std::move(f)); });
    // TCP and UDP port numbers are separate spaces, so both can use the same one. Both are set
    // before Listen and Bind.
    intake.Sockets().SetListenerPort(port);
    intake.Sockets().SetUdpPort(port);
    intake.Listen();
    intake.Bind();
  } catch (const std::exception& e) {
    std::cerr << "pbx_load_harness: " << e.what() << "\n";
    return 1;
  }
  // An interval of 0, the default for both, leaves its timer off.
  rotationTimer_.SetEnabled(settings.fileInterval > 0);
  disconnectTimer_.SetEnabled(settings.disconnectInterval > 0);

  asio::signal_set stop(io, SIGINT, SIGTERM);
  // The order matters: the timers stop first so that no tick comes into the shutdown, the intake
  // ends before the files close, the files are closed before they are renamed, and the finisher
  // stops last, after the steps that may still need it. An error code means the wait itself was
  // cancelled, not that a signal came.
  stop.async_wait([&](const std::error_code& ec, int) {
    if (ec)
      return;
    rotationTimer_.SetEnabled(false);
    disconnectTimer_.SetEnabled(false);
    intake.DisconnectAll();
    intake.Shutdown();
    files.CloseAllFiles();
    finaliser.RenameFiles();
    files.Finisher().Stop();
  });
  std::printf("pbx_load_harness: %d TCP and %d UDP sites on port %d, %s framing, data in %s\n",
              plan.tcp, plan.udp, port, std::string(FramingName(settings.framing.framing)).c_str(),
              dataFolder.c_str());
  // Output to a pipe or file is buffered, so without the flush a script waiting for this line
  // would not see it while the loop runs.
  std::fflush(stdout);
  // Blocks until the loop has no work left, which can come about only after the signal handler has
  // shut the intake down.
  io.run();
  return 0;
}
