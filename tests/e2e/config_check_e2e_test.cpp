// `--check-config` through the built program: it prints what a start would make
// of the settings file and ends, touching nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "loopback_client.hpp"
#include "program_folder.hpp"

namespace pbx::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 10s;
constexpr auto kExitLimit = 10s;
constexpr int kSettingsFailure = 78;

std::string Settings(std::uint16_t port, const std::string& sites) {
  return "[TCP Server Service]\nlocal_port=" + std::to_string(port) +
         "\nfile_interval=0\ndisconnect_interval=0\n[Sites]\n" + sites;
}

class ConfigCheck : public ::testing::Test {
 protected:
  // Runs the check from a working folder of its own (the program takes the
  // settings file beside itself, wherever it is started from), so that its
  // output files are not a running service's; its exit status, -1 if it did
  // not end.
  int RunCheck() {
    check.reset();
    check = std::make_unique<ChildProcess>(
        folder.Program(), std::vector<std::string>{"--check-config"}, workingFolder.Path());
    const int status = check->WaitForExit(kExitLimit).value_or(-1);
    std::vector<std::string> made = FileNames(workingFolder.Path());
    // Only the captures of its standard output and error, which the test makes.
    std::erase_if(made, [](const std::string& name) {
      return name.starts_with("stdout") || name.starts_with("stderr");
    });
    EXPECT_EQ(made, std::vector<std::string>{}) << "the check created a file where it was started";
    return status;
  }
  void ExpectPrinted(const std::string& part) {
    EXPECT_NE(check->Stdout().find(part), std::string::npos) << check->Stdout();
  }

  std::uint16_t port = FreePort();
  ProgramFolder folder;
  TempFolder workingFolder;
  std::unique_ptr<ChildProcess> check;
};

TEST_F(ConfigCheck, TheDemoSettingsFilePrintsBothSitesAndPasses) {
  std::filesystem::copy_file(PBX_DEMO_SETTINGS, folder.Settings());
  EXPECT_EQ(RunCheck(), 0);
  ExpectPrinted("Settings file: " + folder.Settings().string() + "\n");
  ExpectPrinted("file_interval           60 s");
  ExpectPrinted("status_file             " + (folder.Path() / "pbxcollector.prom").string() +
                "  default\n");
  ExpectPrinted("[Sites]  2 sites\n");
  ExpectPrinted("1     \"127.0.0.2\"  TCP       16");
  ExpectPrinted("2     \"127.0.0.3\"  UDP       17");
  ExpectPrinted("No line is refused, skipped or read otherwise than written.");
  ExpectPrinted("The start would succeed with this file.\n");
  EXPECT_EQ(check->Stderr(), "");
  EXPECT_FALSE(std::filesystem::exists(folder.Data()));
}

// The example the packages ship, every key commented out at its default, is
// taken whole: no line of it is refused, skipped or read otherwise.
TEST_F(ConfigCheck, TheShippedExampleSettingsFilePasses) {
  std::filesystem::copy_file(PBX_EXAMPLE_SETTINGS, folder.Settings());
  EXPECT_EQ(RunCheck(), 0);
  ExpectPrinted("  local_port              5005  ");
  ExpectPrinted("[Sites]  2 sites\n");
  ExpectPrinted("No line is refused, skipped or read otherwise than written.");
  ExpectPrinted("The start would succeed with this file.\n");
  EXPECT_EQ(check->Stderr(), "");
}

// No data folder, no event (every event of a process outside systemd goes to
// standard error), nothing listening.
TEST_F(ConfigCheck, ABrokenFileEndsWith78AndTouchesNothing) {
  folder.WriteSettings(
      Settings(port, "1=127.0.0.2\n2=127.0.0.2,udp\n1000=127.0.0.9\n3=127.0.0.4,udp,foo=bar\n"));
  EXPECT_EQ(RunCheck(), kSettingsFailure);
  ExpectPrinted("line 7: refused: 2=127.0.0.2");
  ExpectPrinted("line 8: skipped: 1000=127.0.0.9");
  ExpectPrinted(
      "line 9: refused: 3=127.0.0.4,udp,foo=bar\n      the site option \"foo=bar\" is unknown");
  ExpectPrinted(
      "The start would fail on line 7, reporting: Duplicate IP: 127.0.0.2 for site 2 "
      "and 1\n");
  EXPECT_EQ(check->Stderr(), "");
  EXPECT_FALSE(std::filesystem::exists(folder.Data()));
  EXPECT_EQ(folder.DataFiles(), std::vector<std::string>{});
  EXPECT_FALSE(Listening(port));
  EXPECT_FALSE(UdpBound(port));
}

// A dial-out site's login names a secret: the check reads the secrets file as
// the start does, refuses it while others may read it, and never prints the
// value.
TEST_F(ConfigCheck, ADialOutLoginIsShownStepByStepAndItsSecretNever) {
  constexpr const char* kSecret = "Pw-Never-Shown";
  folder.WriteSettings(Settings(port,
                                "21=127.0.0.21,dial=1752,login=panasonic\n"
                                "[Login panasonic]\n1=expect:Login:\n2=send:SMDR\\r\n"
                                "3=expect:Password:\n4=send:{secret:panasonic}\\r\n"));
  const auto secrets = folder.Path() / "pbxcollector.secrets";
  WriteFile(secrets, std::string("panasonic=") + kSecret + "\n");
  std::filesystem::permissions(secrets, static_cast<std::filesystem::perms>(0644));
  EXPECT_EQ(RunCheck(), kSettingsFailure);
  ExpectPrinted("line 11: refused: 4=send:{secret:panasonic}\\r\n");
  ExpectPrinted(
      "The start would fail on line 11, reporting: Invalid step 4 in [Login panasonic]: "
      "Secrets file " +
      secrets.string() + " may be read or changed by other users: run chmod 600 " +
      secrets.string() + "\n");
  EXPECT_EQ(check->Stdout().find(kSecret), std::string::npos) << check->Stdout();

  std::filesystem::permissions(secrets, static_cast<std::filesystem::perms>(0600));
  EXPECT_EQ(RunCheck(), 0);
  ExpectPrinted(
      "site 21 is dialled: the service connects to 127.0.0.21 port 1752, then logs in "
      "with [Login panasonic]\n");
  ExpectPrinted("[Login panasonic]  line 7, for site 21\n  1   expect:Login:\n");
  ExpectPrinted("  4   send:{secret:panasonic}\\r\n");
  ExpectPrinted("The start would succeed with this file.\n");
  EXPECT_EQ(check->Stdout().find(kSecret), std::string::npos) << check->Stdout();
  EXPECT_EQ(check->Stderr(), "");
  EXPECT_FALSE(std::filesystem::exists(folder.Data()));
}

TEST_F(ConfigCheck, WithoutASettingsFileEndsWith78) {
  EXPECT_EQ(RunCheck(), kSettingsFailure);
  ExpectPrinted(
      "The start would fail, reporting: INI file not found: " + folder.Settings().string() + "\n");
  EXPECT_EQ(check->Stderr(), "");
  EXPECT_FALSE(std::filesystem::exists(folder.Data()));
}

// A plain file named "data" beside the program: the start fails to make the
// data folder there, and the check says so with the start's own text, without
// touching the file.
TEST_F(ConfigCheck, APlainFileWhereTheDataFolderGoesFailsTheCheckAsItFailsTheStart) {
  folder.WriteSettings(Settings(port, "1=127.0.0.2\n"));
  const auto data = folder.Path() / "data";
  const std::string failure = "create folder " + data.string() + "/: File exists";
  const struct {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"a plain file", [&] { WriteFile(data, "not a folder"); }},
      {"a link that leads nowhere", [&] { std::filesystem::create_symlink("nowhere", data); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(data);
    c.make();
    EXPECT_EQ(RunCheck(), kSettingsFailure);
    ExpectPrinted("No line is refused, skipped or read otherwise than written.");
    ExpectPrinted("\nThe start would fail, reporting: " + failure + "\n");
    EXPECT_FALSE(std::filesystem::is_directory(data));
    // The start itself, on the same folder, fails with that text.
    auto start = folder.Start({"--debug"});
    EXPECT_EQ(start->WaitForExit(kExitLimit).value_or(-1), 1);
    EXPECT_NE(start->Stderr().find("error 109: " + failure + "\n"), std::string::npos)
        << start->Stderr();
  }
  // A link to a folder is a data folder the start takes.
  std::filesystem::remove(data);
  std::filesystem::create_directory(folder.Path() / "elsewhere");
  std::filesystem::create_symlink("elsewhere", data);
  EXPECT_EQ(RunCheck(), 0);
  ExpectPrinted("The start would succeed with this file.\n");
}

// Each file, with what the machine holds, through the check and through a
// real start: both succeed, or both fail with the same text, which the check
// finds on the line named.
TEST_F(ConfigCheck, TheCheckAndTheStartAgree) {
  asio::io_context io;
  const asio::ip::address loopback = asio::ip::address_v4::loopback();
  std::unique_ptr<asio::ip::tcp::acceptor> tcpHolder;
  std::unique_ptr<asio::ip::udp::socket> udpHolder;
  const auto data = folder.Path() / "data";
  const std::string portText = std::to_string(port);
  const struct {
    const char* name;
    std::string sites;
    std::function<void()> prepare;
    std::string failure;  // empty: both succeed
    int line = 0;         // the line the check names; 0: none
    int startStatus = 0;
  } cases[] = {
      {"a good file", "1=127.0.0.2\n2=127.0.0.3,udp\n", [] {}, ""},
      {"a duplicate address", "1=127.0.0.2\n2=127.0.0.2,udp\n", [] {},
       "Duplicate IP: 127.0.0.2 for site 2 and 1", 7, kSettingsFailure},
      {"a plain file where the data folder goes", "1=127.0.0.2\n",
       [&] { WriteFile(data, "not a folder"); },
       "create folder " + data.string() + "/: File exists", 0, 1},
      {"a TCP port another program listens on", "1=127.0.0.2\n",
       [&] {
         tcpHolder =
             std::make_unique<asio::ip::tcp::acceptor>(io, asio::ip::tcp::endpoint(loopback, port));
         tcpHolder->listen();
       },
       "Listen on port " + portText + ": ", 2, 1},
      {"a UDP port another program is bound to", "1=127.0.0.2\n",
       [&] {
         udpHolder =
             std::make_unique<asio::ip::udp::socket>(io, asio::ip::udp::endpoint(loopback, port));
       },
       "Bind UDP port " + portText + ": ", 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(data);
    tcpHolder.reset();
    udpHolder.reset();
    folder.WriteSettings(Settings(port, c.sites));
    c.prepare();

    const int checkStatus = RunCheck();
    auto start = folder.Start({"--debug"});
    if (c.failure.empty()) {
      EXPECT_EQ(checkStatus, 0) << check->Stdout();
      ExpectPrinted("The start would succeed with this file.\n");
      EXPECT_TRUE(WaitUntil([&] { return Listening(port) && UdpBound(port); }, kStartLimit))
          << start->Stderr();
      start->Signal(SIGTERM);
      EXPECT_EQ(start->WaitForExit(kExitLimit).value_or(-1), 0) << start->Stderr();
      continue;
    }
    EXPECT_EQ(checkStatus, kSettingsFailure) << check->Stdout();
    ExpectPrinted("\nThe start would fail" +
                  (c.line > 0 ? " on line " + std::to_string(c.line) : std::string()) +
                  ", reporting: " + c.failure);
    EXPECT_EQ(start->WaitForExit(kExitLimit).value_or(-1), c.startStatus) << start->Stderr();
    // The start's entry carries the check's text whole.
    const std::string printed = check->Stdout();
    const std::size_t from = printed.find("reporting: ");
    ASSERT_NE(from, std::string::npos);
    const std::string reported = printed.substr(from + 11, printed.find('\n', from) - from - 11);
    EXPECT_NE(start->Stderr().find(reported), std::string::npos) << reported << "\n"
                                                                 << start->Stderr();
  }
}

// Checking a changed file before a restart: the running service holds the
// instance lock and the port, which a check that bound it would fail on.
TEST_F(ConfigCheck, RunsBesideTheRunningServiceWithoutDisturbingIt) {
  folder.WriteSettings(Settings(port, "1=127.0.0.2\n"));
  auto service = folder.Start({"--debug"});
  ASSERT_TRUE(WaitUntil(
      [&] {
        return service->Stderr().find("Service attempted to start") != std::string::npos &&
               Listening(port) && UdpBound(port);
      },
      kStartLimit))
      << service->Stderr();

  folder.WriteSettings(Settings(port, "1=127.0.0.2\n2=127.0.0.3,udp\n"));
  EXPECT_EQ(RunCheck(), 0) << check->Stdout() << check->Stderr();
  ExpectPrinted("[Sites]  2 sites\n");
  EXPECT_EQ(check->Stderr(), "");

  folder.WriteSettings(Settings(port, "1=127.0.0.2\n2=127.0.0.3,UDP\n0=127.0.0.4\n"));
  EXPECT_EQ(RunCheck(), kSettingsFailure);
  ExpectPrinted("\",UDP\" makes a TCP site");
  EXPECT_EQ(check->Stderr(), "");

  EXPECT_TRUE(service->Running());
  EXPECT_TRUE(Listening(port));
  service->Signal(SIGTERM);
  EXPECT_EQ(service->WaitForExit(kExitLimit), 0);
  // The service's own events only: the checks wrote none.
  EXPECT_EQ(service->Stderr().find("check"), std::string::npos) << service->Stderr();
}

}  // namespace
}  // namespace pbx::testing
