// The built program run for a settings file named by --config, elsewhere
// than beside the program: the file's data_folder, status_file and state_file
// say where the instance keeps its files, relative paths from the file's
// folder, so that one program serves several instances.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "capture/capture_name.hpp"
#include "loopback_client.hpp"
#include "program_folder.hpp"

namespace pbx::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 10s;
constexpr auto kExitLimit = 10s;
constexpr int kSettingsFailure = 78;

std::string SettingsText(std::uint16_t port, const std::string& paths) {
  return "[TCP Server Service]\nlocal_port=" + std::to_string(port) +
         "\nfile_interval=0\ndisconnect_interval=0\nstatus_interval=1\n" + paths +
         "[Sites]\n1=127.0.0.2\n2=127.0.0.3,udp\n";
}

// The contents of the capture files of `site` with `extension` in `folder`,
// joined in name order.
std::string SiteData(const std::filesystem::path& folder, int site, const std::string& extension) {
  std::string joined;
  if (!std::filesystem::is_directory(folder))
    return joined;
  for (const auto& name : FileNames(folder)) {
    if (IsCaptureName(name, site, extension))
      joined += ReadFile(folder / name);
  }
  return joined;
}

class InstanceEndToEnd : public ::testing::Test {
 protected:
  // Starts the program in the instance's folder, as a shell in it would.
  std::unique_ptr<ChildProcess> Run(const std::vector<std::string>& args) const {
    return std::make_unique<ChildProcess>(program.Program(), args, instance.Path());
  }
  std::unique_ptr<ChildProcess> StartDebug(const std::vector<std::string>& args,
                                           std::uint16_t listening) {
    auto process = Run(args);
    EXPECT_TRUE(WaitUntil(
        [&] {
          return process->Stderr().find("Service attempted to start") != std::string::npos &&
                 Listening(listening) && UdpBound(listening);
        },
        kStartLimit))
        << process->Stderr();
    return process;
  }
  static int Stop(ChildProcess& process) {
    process.Signal(SIGTERM);
    return process.WaitForExit(kExitLimit).value_or(-1);
  }
  // Nothing of an instance's files beside the program: only the program.
  void ExpectProgramFolderUntouched() const {
    EXPECT_EQ(FileNames(program.Path()), std::vector<std::string>{"pbxcollector"});
  }

  std::uint16_t port = FreePort();
  ProgramFolder program;
  TempFolder instance;
};

// A relative --config from the working folder; relative keys from the
// settings file's folder ("etc"), "../spool" included.
TEST_F(InstanceEndToEnd, RelativeKeysAreTakenFromTheSettingsFilesFolder) {
  std::filesystem::create_directory(instance.Path() / "etc");
  WriteFile(instance.Path() / "etc" / "site-a.ini",
            SettingsText(port, "data_folder=../spool\nstatus_file=a.prom\n"));
  auto process = StartDebug({"--config", "etc/site-a.ini", "--debug"}, port);
  const auto spool = instance.Path() / "spool";
  const auto status = instance.Path() / "etc" / "a.prom";
  {
    SiteClient site("127.0.0.2", port);
    site.Send("CALL,0001,ABC\r\n");
    SendDatagram("127.0.0.3", port, "UDP,0002,DEF\r\n");
    ASSERT_TRUE(WaitUntil(
        [&] {
          return SiteData(spool, 1, ".ip") == "call,0001,abc\r\n" &&
                 SiteData(spool, 2, ".ip") == "udp,0002,def\r\n";
        },
        5s))
        << process->Stderr();
  }
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(status); }, 5s));
  // --status, beside the running instance, finds the same file (there is no
  // other: without it the report would end with 3, no fresh status).
  auto report = Run({"--status", "--config", "etc/site-a.ini"});
  EXPECT_EQ(report->WaitForExit(kExitLimit), 0) << report->Stdout() << report->Stderr();
  EXPECT_NE(report->Stdout().find("The service is running"), std::string::npos) << report->Stdout();
  EXPECT_EQ(Stop(*process), 0) << process->Stderr();
  EXPECT_EQ(SiteData(spool, 1, ".dat"), "call,0001,abc\r\n");
  EXPECT_EQ(SiteData(spool, 2, ".dat"), "udp,0002,def\r\n");
  EXPECT_NE(
      process->Stderr().find("INI File: " + (instance.Path() / "etc" / "site-a.ini").string()),
      std::string::npos)
      << process->Stderr();
  ExpectProgramFolderUntouched();
  EXPECT_FALSE(std::filesystem::exists(instance.Path() / "data"));
}

// Two settings files, two instances of one program side by side; a second
// start for the same file is refused as a second instance.
TEST_F(InstanceEndToEnd, OneProgramServesAnInstanceForEachSettingsFile) {
  const std::uint16_t otherPort = FreePort();
  const auto a = instance.Path() / "a.ini";
  const auto b = instance.Path() / "b.ini";
  WriteFile(a, SettingsText(port, "data_folder=a-data\nstatus_file=a.prom\n"));
  WriteFile(b, SettingsText(otherPort, "data_folder=b-data\nstatus_file=b.prom\n"));
  auto first = StartDebug({"--config", a.string(), "--debug"}, port);
  auto second = StartDebug({"--debug", "--config=" + b.string()}, otherPort);
  auto again = Run({"--config", a.string(), "--debug"});
  EXPECT_EQ(again->WaitForExit(kExitLimit), 1);
  EXPECT_NE(again->Stderr().find("Service already running"), std::string::npos) << again->Stderr();
  {
    SiteClient toFirst("127.0.0.2", port);
    SiteClient toSecond("127.0.0.2", otherPort);
    toFirst.Send("CALL,A\r\n");
    toSecond.Send("CALL,B\r\n");
    ASSERT_TRUE(WaitUntil(
        [&] {
          return SiteData(instance.Path() / "a-data", 1, ".ip") == "call,a\r\n" &&
                 SiteData(instance.Path() / "b-data", 1, ".ip") == "call,b\r\n";
        },
        5s))
        << first->Stderr() << second->Stderr();
  }
  EXPECT_EQ(Stop(*first), 0);
  EXPECT_EQ(Stop(*second), 0);
  EXPECT_EQ(SiteData(instance.Path() / "a-data", 1, ".dat"), "call,a\r\n");
  EXPECT_EQ(SiteData(instance.Path() / "b-data", 1, ".dat"), "call,b\r\n");
  ExpectProgramFolderUntouched();
}

// The start fails on the settings, naming the file it was given.
TEST_F(InstanceEndToEnd, AMissingSettingsFileIsNamedAndEndsWith78) {
  const auto missing = instance.Path() / "nowhere" / "site.ini";
  auto start = Run({"--config", missing.string(), "--debug"});
  EXPECT_EQ(start->WaitForExit(kExitLimit), kSettingsFailure);
  EXPECT_NE(start->Stderr().find("INI file not found: " + missing.string()), std::string::npos)
      << start->Stderr();
  auto check = Run({"--config", missing.string(), "--check-config"});
  EXPECT_EQ(check->WaitForExit(kExitLimit), kSettingsFailure);
  EXPECT_NE(check->Stdout().find("INI file not found: " + missing.string()), std::string::npos)
      << check->Stdout();
  ExpectProgramFolderUntouched();
  std::vector<std::string> made = FileNames(instance.Path());
  // Only the captures of the runs' standard output and error, which the test makes.
  std::erase_if(made, [](const std::string& name) {
    return name.starts_with("stdout") || name.starts_with("stderr");
  });
  EXPECT_EQ(made, std::vector<std::string>{});
}

struct OptionCase {
  const char* name;
  std::vector<std::string> args;
  const char* said;
};

const OptionCase kOptionCases[] = {
    {"NoPath", {"--debug", "--config"}, "--config needs the path of a settings file"},
    {"EmptyPath", {"--config=", "--debug"}, "--config needs the path of a settings file"},
    {"Twice", {"--config", "a.ini", "--config", "b.ini"}, "--config is given more than once"},
    {"TwoSwitches", {"--config", "a.ini", "--debug", "--status"}, "Invalid command-line argument"},
};

class RefusedOptions : public InstanceEndToEnd, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(RefusedOptions, EndWith1AndSayWhy) {
  auto run = Run(GetParam().args);
  EXPECT_EQ(run->WaitForExit(kExitLimit), 1);
  EXPECT_NE(run->Stderr().find(GetParam().said), std::string::npos) << run->Stderr();
  ExpectProgramFolderUntouched();
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedOptions, ::testing::ValuesIn(kOptionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The check shows where the start would put each file, and makes none.
TEST_F(InstanceEndToEnd, CheckConfigReportsTheResolvedPaths) {
  const auto settings = instance.Path() / "etc" / "pbx.ini";
  std::filesystem::create_directory(instance.Path() / "etc");
  WriteFile(settings, SettingsText(port, "data_folder=/var/spool/pbx-a\nstate_file=a.cursors\n") +
                          "[Forward]\nnats_servers=nats://127.0.0.1:4222\ninstance=a\n");
  auto check = Run({"--config", settings.string(), "--check-config"});
  EXPECT_EQ(check->WaitForExit(kExitLimit), 0) << check->Stdout();
  const std::string folder = (instance.Path() / "etc").string();
  const std::vector<std::string> parts = {"Settings file: " + settings.string() + "\n",
                                          "  data_folder  ",
                                          " /var/spool/pbx-a/ ",
                                          " " + folder + "/pbxcollector.prom ",
                                          " " + folder + "/a.cursors ",
                                          "The start would succeed with this file.\n"};
  for (const std::string& part : parts) {
    EXPECT_NE(check->Stdout().find(part), std::string::npos) << part << "\n" << check->Stdout();
  }
  EXPECT_FALSE(std::filesystem::exists("/var/spool/pbx-a"));
  ExpectProgramFolderUntouched();
}

}  // namespace
}  // namespace pbx::testing
