// The status file of the running program and its --status report, from a
// program folder of its own with loopback sites 127.0.0.N.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "loopback_client.hpp"
#include "program_folder.hpp"
#include "promtool.hpp"
#include "support/build_sanitizers.hpp"
#include "support/temp_folder.hpp"

namespace pbx::testing {
namespace {

using namespace std::chrono_literals;

class StatusEndToEnd : public ::testing::Test {
 protected:
  void Start(const std::string& sites, const std::string& extra = "") {
    folder.WriteSettings("[TCP Server Service]\nlocal_port=" + std::to_string(port) +
                         "\nfile_interval=0\ndisconnect_interval=0\nstatus_interval=1\n" + extra +
                         "[Sites]\n" + sites);
    collector = folder.Start({"--debug"});
    ASSERT_TRUE(WaitUntil([&] { return Listening(port) && UdpBound(port); }, 10s))
        << collector->Stderr();
  }
  std::string StatusFile() const { return ReadFileOrEmpty(folder.Path() / "pbxcollector.prom"); }
  static std::string ReadFileOrEmpty(const std::filesystem::path& path) {
    return std::filesystem::exists(path) ? ReadFile(path) : std::string();
  }
  bool StatusHolds(const std::string& line) {
    return WaitUntil([&] { return StatusFile().find(line + "\n") != std::string::npos; }, 10s);
  }
  // Runs `pbxcollector --status` beside the collector (its output kept in a
  // folder of its own); its exit status and output.
  // With `addressSpace`, under that limit of address space (prlimit --as).
  std::pair<int, std::string> Status(std::optional<std::uint64_t> addressSpace = std::nullopt) {
    TempFolder outputs;
    ChildProcess query(addressSpace ? std::filesystem::path(kPrlimit) : folder.Program(),
                       addressSpace
                           ? std::vector<std::string>{"--as=" + std::to_string(*addressSpace), "--",
                                                      folder.Program().string(), "--status"}
                           : std::vector<std::string>{"--status"},
                       outputs.Path());
    const auto status = query.WaitForExit(10s);
    EXPECT_TRUE(status.has_value()) << "--status still running";
    return {status.value_or(-1), query.Stdout()};
  }
  int Stop() {
    collector->Signal(SIGTERM);
    return collector->WaitForExit(10s).value_or(-1);
  }

  static constexpr const char* kPrlimit = "/usr/bin/prlimit";

  // Members are destroyed in reverse order, so the collector's process object goes before the
  // folder it runs in.
  std::uint16_t port = FreePort();
  ProgramFolder folder;
  std::unique_ptr<ChildProcess> collector;
};

// Compared as plain text, so the order of the labels matters as much as their values.
const std::string kTcpSite = "{site=\"1\",address=\"127.0.0.2\",transport=\"tcp\"}";
const std::string kUdpSite = "{site=\"3\",address=\"127.0.0.4\",transport=\"udp\"}";

TEST_F(StatusEndToEnd, TheStatusFileCountsWhatTwoSitesSentAndStatusReportsThem) {
  Start("1=127.0.0.2\n3=127.0.0.4,udp\n");
  {
    SiteClient tcp("127.0.0.2", port);
    tcp.Send("CALL,0001,ABC\r\n");
    tcp.Send("CALL,0002,ABC\r\n");
    SendDatagram("127.0.0.4", port, "UDP,0003\r\n");
    SendDatagram("127.0.0.9", port, "stranger");
    ASSERT_TRUE(StatusHolds("pbxcollector_site_received_bytes_total" + kTcpSite + " 30"))
        << StatusFile();
    ASSERT_TRUE(StatusHolds("pbxcollector_site_received_bytes_total" + kUdpSite + " 10"))
        << StatusFile();
    ASSERT_TRUE(StatusHolds("pbxcollector_unknown_sender_datagrams_total 1")) << StatusFile();
    const std::string text = StatusFile();
    EXPECT_NE(text.find("pbxcollector_site_connected" + kTcpSite + " 1\n"), std::string::npos);
    EXPECT_NE(text.find("pbxcollector_site_chunks_total" + kUdpSite + " 1\n"), std::string::npos);
    EXPECT_NE(text.find("pbxcollector_site_connections_opened_total" + kTcpSite + " 1\n"),
              std::string::npos);
    EXPECT_NE(text.find("# detail site_peer{site=\"1\",address=\"127.0.0.2\",transport=\"tcp\","
                        "peer=\"127.0.0.2:"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("pbxcollector_running 1\n"), std::string::npos);

    // A copy, since the collector replaces the file every second.
    const auto copy = folder.Path() / "copy.prom";
    WriteFile(copy, text);
    const auto verdict = CheckMetrics(copy);
    if (verdict) {
      EXPECT_EQ(verdict->status, 0) << verdict->output << text;
    } else {
      ADD_FAILURE() << "promtool is not on PATH (Debian package prometheus, scripts/install-deps)";
    }

    const auto [status, output] = Status();
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("The service is running; no site is silent."), std::string::npos)
        << output;
    EXPECT_NE(output.find("\n1     127.0.0.2  tcp        connected"), std::string::npos) << output;
    EXPECT_NE(output.find("\n3     127.0.0.4  udp        receiving"), std::string::npos) << output;
    EXPECT_NE(output.find(" 30     1_"), std::string::npos) << output;
  }
  EXPECT_EQ(Stop(), 0);
  EXPECT_NE(StatusFile().find("pbxcollector_running 0\n"), std::string::npos);
  const auto [status, output] = Status();
  EXPECT_EQ(status, 3) << output;
  EXPECT_NE(output.find("The service stopped at"), std::string::npos) << output;
}

TEST_F(StatusEndToEnd, AKilledCollectorsStatusGoesStaleAndAMissingOneIsNoStatus) {
  {
    const auto [status, output] = Status();
    EXPECT_EQ(status, 3);
    EXPECT_NE(output.find("No status file at " + (folder.Path() / "pbxcollector.prom").string()),
              std::string::npos)
        << output;
  }
  Start("1=127.0.0.2\n");
  // The file must say that the service runs before the kill. SIGKILL can't be caught, so that
  // claim stays in the file and only its age can give it away.
  ASSERT_TRUE(StatusHolds("pbxcollector_running 1"));
  collector->Signal(SIGKILL);
  collector->WaitForExit(10s);
  // Three intervals of one second, and a little more.
  std::this_thread::sleep_for(4s);
  const auto [status, output] = Status();
  EXPECT_EQ(status, 3) << output;
  EXPECT_NE(output.find("more than three intervals: the service is not running or is stuck."),
            std::string::npos)
      << output;
}

// A settings file this run cannot read says so: it never blames the service,
// whose status file may be elsewhere.
TEST_F(StatusEndToEnd, AnUnreadableSettingsFileIsSaidToBeUnreadable) {
  const auto settings = folder.Path() / "pbxcollector.ini";
  std::filesystem::remove(settings);
  std::filesystem::create_directory(settings);
  const auto [status, output] = Status();
  EXPECT_EQ(status, 3) << output;
  EXPECT_EQ(output.rfind("The settings file " + settings.string() +
                             " cannot be read, so the status file's place is not known: ",
                         0),
            0u)
      << output;
  EXPECT_EQ(output.find("not running"), std::string::npos) << output;
}

// What has the status file's name is read without waiting on it and within a
// bound: a FIFO that no one writes, a device that never ends and a file far
// larger than any status are each refused by name and reason, and the query
// ends with "no fresh status", under a limit of address space that reading any
// of them whole would break.
TEST_F(StatusEndToEnd, AFifoADeviceOrAHugeFileAtTheStatusPathIsRefusedAtOnceInBoundedMemory) {
  const auto path = folder.Path() / "pbxcollector.prom";
  const struct {
    const char* name;
    std::function<void()> make;
    std::string reason;
  } cases[] = {
      {"a FIFO that no one writes", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); },
       "is not a regular file but a FIFO"},
      {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", path); },
       "is not a regular file but a character device"},
      {"a sparse file of 4 GiB",
       [&] {
         std::ofstream{path};
         std::filesystem::resize_file(path, std::uint64_t{4} << 30);
       },
       "is larger than 16 MiB (4294967296 bytes)"},
  };
  // The sanitizers reserve more address space than any limit would allow.
  std::optional<std::uint64_t> addressSpace;
  if (std::filesystem::exists(kPrlimit) && kBuildSanitizers.empty())
    addressSpace = std::uint64_t{256} << 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    c.make();
    const auto [status, output] = Status(addressSpace);
    EXPECT_EQ(status, 3) << output;
    EXPECT_EQ(output, "Status file " + path.string() + " " + c.reason +
                          ": it is not a status file of this collector.\n");
  }
}

TEST_F(StatusEndToEnd, ASilentSiteIsWarnedOfOnceReportedFirstAndResumes) {
  Start("1=127.0.0.2\n3=127.0.0.4,udp,silence=1\n");
  ASSERT_TRUE(StatusHolds("pbxcollector_site_silent" + kUdpSite + " 1")) << StatusFile();
  {
    const auto [status, output] = Status();
    EXPECT_EQ(status, 1) << output;
    // Site 3 must follow the table's heading directly, ahead of site 1, which comes first in the
    // settings.
    EXPECT_NE(output.find("OPEN FILE\n3     127.0.0.4  udp        SILENT"), std::string::npos)
        << output;
  }
  SendDatagram("127.0.0.4", port, "back\r\n");
  ASSERT_TRUE(StatusHolds("pbxcollector_site_silent" + kUdpSite + " 0")) << StatusFile();
  EXPECT_EQ(Status().first, 0);
  EXPECT_EQ(Stop(), 0);
  // Read after the stop, so that the counts below cover the whole run.
  const std::string events = collector->Stderr();
  const auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (auto at = events.find(what); at != std::string::npos; at = events.find(what, at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(count("Site 3 (127.0.0.4, udp) is silent: it has sent nothing since the service "
                  "started at "),
            1u)
      << events;
  EXPECT_EQ(count("Site 3 (127.0.0.4, udp) sends again after "), 1u) << events;
  EXPECT_EQ(count("Site 1 "), 0u) << "site 1 has no silence interval";
}

// Keys 12 and 12.0 both read as site 12: one file stream, two senders. The
// second sends once and stops while the first goes on: the second alone is
// silent, and each has its own row and byte count.
TEST_F(StatusEndToEnd, EntriesThatShareASiteNumberKeepRowsAndSilenceOfTheirOwn) {
  Start("12=127.0.0.2,udp,silence=4\n12.0=127.0.0.3,udp,silence=2\n13=127.0.0.4,udp\n");
  const std::string first = "{site=\"12\",address=\"127.0.0.2\",transport=\"udp\"}";
  const std::string second = "{site=\"12.0\",address=\"127.0.0.3\",transport=\"udp\"}";
  const std::string record = "A,0001\r\n";
  SendDatagram("127.0.0.3", port, "B,0001,SECOND\r\n");
  // The first sends every 200 ms, at most for a minute, until told to stop.
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread sender([&] {
    for (int i = 0; i < 300 && !stop; ++i) {
      SendDatagram("127.0.0.2", port, record);
      ++sent;
      std::this_thread::sleep_for(200ms);
    }
  });
  const std::string silentWarning = "Site 12.0 (127.0.0.3, udp) is silent: it has sent nothing";
  const bool warned = WaitUntil(
      [&] {
        return collector->Stderr().find(silentWarning) != std::string::npos &&
               StatusFile().find("pbxcollector_site_silent" + second + " 1\n") != std::string::npos;
      },
      20s);
  const std::string text = StatusFile();
  const auto [status, output] = Status();
  stop = true;
  sender.join();
  ASSERT_TRUE(warned) << collector->Stderr() << text;
  EXPECT_NE(text.find("pbxcollector_site_silent" + first + " 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("pbxcollector_site_received_bytes_total" + second + " 15\n"),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find("# detail site_open_file" + second.substr(0, second.size() - 1) + ",file=\"12_"),
      std::string::npos)
      << text;
  const auto copy = folder.Path() / "copy.prom";
  WriteFile(copy, text);
  const auto verdict = CheckMetrics(copy);
  ASSERT_TRUE(verdict.has_value()) << "promtool is not on PATH (scripts/install-deps)";
  EXPECT_EQ(verdict->status, 0) << verdict->output << text;

  EXPECT_EQ(status, 1) << output;
  EXPECT_NE(output.find("\n12.0  127.0.0.3  udp        SILENT"), std::string::npos) << output;
  EXPECT_NE(output.find("\n12    127.0.0.2  udp        receiving"), std::string::npos) << output;
  EXPECT_NE(output.find("1 site is silent"), std::string::npos) << output;

  // Every datagram of the first counts in its own row, none in the second's.
  const std::string firstBytes = "pbxcollector_site_received_bytes_total" + first + " " +
                                 std::to_string(sent * record.size()) + "\n";
  EXPECT_TRUE(StatusHolds(firstBytes.substr(0, firstBytes.size() - 1))) << StatusFile();
  EXPECT_NE(StatusFile().find("pbxcollector_site_received_bytes_total" + second + " 15\n"),
            std::string::npos);
  EXPECT_EQ(Stop(), 0);
  // One file stream for both, as before.
  const std::string files = folder.SiteData(12, ".dat") + folder.SiteData(12, ".ip");
  EXPECT_NE(files.find("b,0001,second"), std::string::npos) << files;
  EXPECT_NE(files.find("a,0001"), std::string::npos) << files;
  const std::string events = collector->Stderr();
  EXPECT_EQ(events.find("Site 12 (127.0.0.2, udp) is silent"), std::string::npos) << events;
}

}  // namespace
}  // namespace pbx::testing
