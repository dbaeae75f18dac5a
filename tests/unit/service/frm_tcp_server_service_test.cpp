/*
 * Drives a service form through its loading, start, stop and unload paths, with recording fakes
 * for the system's parts and real files in a temporary folder. Tests set the fakes' results first,
 * build the service from a command line, then call Load and compare its end state and exit status
 * with what was recorded. In service mode Load only hands over an event sink, and the test fires
 * start and stop through it. The parameterised suites run one body over tables of switches or
 * unload reasons.
 */
#include "service/frm_tcp_server_service.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "platform/application.hpp"
#include "platform/clock.hpp"
#include "platform/file_system.hpp"
#include "platform/ini_reader.hpp"
#include "platform/service_control.hpp"
#include "platform/terminal.hpp"
#include "support/recording_event_log.hpp"
#include "support/temp_folder.hpp"

namespace pbx {
namespace {

using testing::LoggedEntry;
using testing::RecordingUserInterface;

class FakeApplication final : public platform::Application {
 public:
  std::string Folder() const override { return folder; }
  std::string RawCommandLine() const override { return commandLine; }
  bool AnotherInstanceRunning() override { return anotherInstance; }

  std::string folder;
  std::string commandLine;
  bool anotherInstance = false;
};

// Records each call by name, in order, so tests can check both which operations ran and their
// sequence.
class FakeServiceControl final : public platform::ServiceControl {
 public:
  bool RegisterService() override {
    calls.push_back("register");
    return registerResult;
  }
  bool UnregisterService() override {
    calls.push_back("unregister");
    return unregisterResult;
  }
  bool QueryRunning() override {
    calls.push_back("query");
    return running;
  }
  bool StartDispatcher(platform::ServiceEvents& events) override {
    calls.push_back("dispatch");
    // Nothing is started here. The sink is kept so that a test can raise the start and stop events
    // itself, on its own thread and at a chosen moment.
    dispatched = &events;
    return dispatchResult;
  }
  void WatchUnloadRequests(platform::RunMode, platform::ServiceEvents&) override {
    calls.push_back("watch");
  }
  void Shutdown() override { calls.push_back("shutdown"); }

  // The defaults describe a system where each operation succeeds and no service is running, so a
  // test changes just the result it is about.
  bool registerResult = true;
  bool unregisterResult = true;
  bool running = false;
  bool dispatchResult = true;
  platform::ServiceEvents* dispatched = nullptr;
  std::vector<std::string> calls;
};

class RecordingTerminal final : public platform::Terminal {
 public:
  bool Print(std::string_view text) noexcept override {
    // Appends, so output printed in several pieces is compared as one text; it is recorded even
    // when the call is set to report failure.
    printed += text;
    return printResult;
  }

  std::string printed;
  bool printResult = true;
};

// Must stay above kOneShotCases, whose rows copy it during static initialisation, which follows
// definition order within a file.
const LoggedEntry kUnloadFromCode{2, 108, "Unload method invoked from code."};

// The service over recording stand-ins for the system's parts and the real
// files, in a program folder of its own.
class ServiceFixture : public ::testing::Test {
 protected:
  ServiceFixture()
      : fileSystem(platform::MakeFileSystem()),
        clock(platform::MakeClock()),
        random(platform::MakeRandom()) {
    application.folder = folder.Path().string();
  }

  // The command line is stored before construction, so it is in place whenever the service first
  // asks for it. The reference stays valid until the next call or the end of the fixture, which
  // owns the service.
  frmTCPServerService& Make(std::string commandLine) {
    application.commandLine = std::move(commandLine);
    service = std::make_unique<frmTCPServerService>(
        io, ServicePlatform{log, ui, application, serviceControl, *fileSystem, *clock, *random,
                            [] { return platform::MakeIniReader(); }, terminal});
    return *service;
  }

  // Call this before the step that starts the service; tests of a missing settings file simply
  // leave it out.
  void WriteSettings(const std::string& text) {
    testing::WriteFile(folder.Path() / "pbxcollector.ini", text);
  }

  testing::TempFolder folder;
  testing::RecordingEventLog log;
  RecordingUserInterface ui;
  RecordingTerminal terminal;
  FakeApplication application;
  FakeServiceControl serviceControl;
  std::unique_ptr<platform::FileSystem> fileSystem;
  std::unique_ptr<platform::Clock> clock;
  std::unique_ptr<platform::Random> random;
  // No test runs this context itself; expectations are checked directly after each call returns.
  asio::io_context io;
  // Declared last and therefore destroyed first, while the context and the fakes it was built from
  // still exist.
  std::unique_ptr<frmTCPServerService> service;
};

// The rows fill these fields by position, and the three flags sit side by side, so two swapped
// values would still compile. Their order is register result, running, unregister result.
struct BoxCase {
  const char* name;
  const char* commandLine;
  bool registerResult;
  bool running;
  bool unregisterResult;
  std::vector<std::string> calls;
  std::vector<RecordingUserInterface::Box> boxes;
  std::vector<LoggedEntry> entries;
  int exitStatus;
};

// In RemoveWhileRunning, for example, the query answers true, so the expected calls stop at
// "query" without "unregister", a box is shown and the status is 1. The silent rows expect no box;
// SilentRemoveWhileRunning expects a log entry ahead of the unload entry instead.
const BoxCase kOneShotCases[] = {
    {"InstallSucceeds",
     "--install",
     true,
     false,
     true,
     {"register"},
     {{"Service installed successfully", 64}},
     {kUnloadFromCode},
     0},
    {"InstallFails",
     " --INSTALL ",
     false,
     false,
     true,
     {"register"},
     {{"Service failed to install", 48}},
     {kUnloadFromCode},
     1},
    {"RemoveWhileRunning",
     "--remove",
     true,
     true,
     true,
     {"query"},
     {{"Service failed to remove: service is running", 48}},
     {kUnloadFromCode},
     1},
    {"RemoveSucceeds",
     "--remove",
     true,
     false,
     true,
     {"query", "unregister"},
     {{"Service removed successfully", 64}},
     {kUnloadFromCode},
     0},
    {"RemoveFails",
     "--remove",
     true,
     false,
     false,
     {"query", "unregister"},
     {{"Service failed to remove", 48}},
     {kUnloadFromCode},
     1},
    {"SilentInstallFailsQuietly",
     "--silentinstall",
     false,
     false,
     true,
     {"register"},
     {},
     {kUnloadFromCode},
     1},
    {"SilentRemoveWhileRunning",
     "--silentremove",
     true,
     true,
     true,
     {"query"},
     {},
     {{2, 109, "Service failed to remove: service is running.\r\nStop service to remove."},
      kUnloadFromCode},
     1},
    {"SilentRemoveSucceeds",
     "--silentremove",
     true,
     false,
     false,
     {"query", "unregister"},
     {},
     {kUnloadFromCode},
     1},
};

class OneShotSwitches : public ServiceFixture, public ::testing::WithParamInterface<BoxCase> {};

TEST_P(OneShotSwitches, ShowTheirOutcomeAndUnload) {
  const BoxCase& c = GetParam();
  serviceControl.registerResult = c.registerResult;
  serviceControl.running = c.running;
  serviceControl.unregisterResult = c.unregisterResult;
  auto& form = Make(c.commandLine);
  form.Load();
  EXPECT_TRUE(form.Ended());
  EXPECT_EQ(form.ExitStatus(), c.exitStatus);
  std::vector<std::string> calls = serviceControl.calls;
  // Shutdown calls are dropped from a copy, so the rows list just the calls that the switch itself
  // causes.
  std::erase(calls, "shutdown");
  EXPECT_EQ(calls, c.calls);
  EXPECT_EQ(ui.boxes, c.boxes);
  // The shutdown's finalisation pass finds no data folder: its report follows.
  ASSERT_GE(log.entries.size(), c.entries.size());
  // Compares just the leading entries: two for SilentRemoveWhileRunning, one for the other rows.
  // The size check above must be fatal, or the range could run past the end of the log.
  EXPECT_EQ(std::vector<LoggedEntry>(log.entries.begin(), log.entries.begin() + c.entries.size()),
            c.entries);
}

// Row names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Switches, OneShotSwitches, ::testing::ValuesIn(kOneShotCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The command line asks for an install, so the absence of "register" shows that the instance check
// comes first.
TEST_F(ServiceFixture, ASecondInstanceIsRefusedBeforeAnythingElse) {
  application.anotherInstance = true;
  auto& form = Make("--install");
  form.Load();
  EXPECT_TRUE(form.Ended());
  EXPECT_EQ(form.ExitStatus(), 1);
  EXPECT_TRUE(serviceControl.calls.empty() ||
              serviceControl.calls == std::vector<std::string>{"shutdown"});
  EXPECT_TRUE(ui.boxes.empty());
  ASSERT_GE(log.entries.size(), 2u);
  EXPECT_EQ(log.entries[0], testing::ErrorEntry("Service already running", "Load"));
  EXPECT_EQ(log.entries[1], kUnloadFromCode);
}

// A valid switch followed by another word is rejected as a whole, and no install result is shown.
TEST_F(ServiceFixture, AnInvalidArgumentIsReportedWithoutABox) {
  auto& form = Make("--install now");
  form.Load();
  EXPECT_TRUE(form.Ended());
  EXPECT_EQ(form.ExitStatus(), 1);
  EXPECT_TRUE(ui.boxes.empty());
  ASSERT_GE(log.entries.size(), 2u);
  EXPECT_EQ(log.entries[0], testing::ErrorEntry("Invalid command-line argument", "Load"));
  EXPECT_EQ(log.entries[1], kUnloadFromCode);
}

struct PrintCase {
  const char* name;
  const char* commandLine;
  bool anotherInstance;
  // Only the beginning is compared, because the version line continues with a commit that differs
  // between builds.
  const char* printedStart;
};

const PrintCase kPrintCases[] = {
    {"Help", "--help", false, "Usage: pbxcollector [SWITCH]\n"},
    {"HelpInCapitalsWithSpaces", "  --HELP ", false, "Usage: pbxcollector [SWITCH]\n"},
    {"HelpWhileAnotherInstanceRuns", "--help", true, "Usage: pbxcollector [SWITCH]\n"},
    {"Version", "--version", false, "pbxcollector 1.2.1 (commit "},
    {"VersionWhileAnotherInstanceRuns", "--Version", true, "pbxcollector 1.2.1 (commit "},
};

class PrintingSwitches : public ServiceFixture, public ::testing::WithParamInterface<PrintCase> {};

// They end the process through the unload, without its entry and without a
// rename pass: a leftover file of a running service is not touched.
TEST_P(PrintingSwitches, PrintAndEndWithoutEntriesOrFileChanges) {
  const PrintCase& c = GetParam();
  // The rows with a second instance still expect status 0 and an empty log, unlike the refusal
  // that --install gets.
  application.anotherInstance = c.anotherInstance;
  std::filesystem::create_directory(folder.Path() / "data");
  const auto leftover = folder.Path() / "data" / "1_20260101000000ABCDE.ip";
  testing::WriteFile(leftover, "call\r\n");
  auto& form = Make(c.commandLine);
  form.Load();
  EXPECT_TRUE(form.Ended());
  EXPECT_EQ(form.ExitStatus(), 0);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(terminal.printed.rfind(c.printedStart, 0), 0u) << terminal.printed;
  EXPECT_EQ(terminal.printed.back(), '\n');
  // The message is evaluated only when the check fails, so front() is never called on an empty
  // log.
  EXPECT_TRUE(log.entries.empty()) << log.entries.front().message;
  EXPECT_TRUE(ui.boxes.empty());
  std::vector<std::string> calls = serviceControl.calls;
  std::erase(calls, "shutdown");
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(std::filesystem::exists(leftover));
}

INSTANTIATE_TEST_SUITE_P(Switches, PrintingSwitches, ::testing::ValuesIn(kPrintCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceFixture, HelpNamesTheSettingsFileAndDataFolderOfTheProgram) {
  auto& form = Make("--help");
  form.Load();
  const std::string program = folder.Path().string();
  // The line break in the searched text makes sure the path ends there.
  EXPECT_NE(terminal.printed.find("Settings file: " + program + "/pbxcollector.ini\n"),
            std::string::npos)
      << terminal.printed;
  EXPECT_NE(terminal.printed.find("Data folder:   " + program + "/data/\n"), std::string::npos)
      << terminal.printed;
}

// A failed print shows up in the exit status alone; nothing is logged.
TEST_F(ServiceFixture, AFailedPrintEndsWithStatusOne) {
  terminal.printResult = false;
  auto& form = Make("--version");
  form.Load();
  EXPECT_TRUE(form.Ended());
  EXPECT_EQ(form.ExitStatus(), 1);
  EXPECT_TRUE(log.entries.empty());
}

// An empty command line selects service mode. No settings are written, and the first entry is
// still the unload, so the failure comes before any attempt to read them.
TEST_F(ServiceFixture, AFailedDispatchUnloads) {
  serviceControl.dispatchResult = false;
  auto& form = Make("");
  form.Load();
  EXPECT_TRUE(form.Ended());
  EXPECT_EQ(form.ExitStatus(), 1);
  // The watch must be set up before dispatching. The extra parentheses keep the macro from
  // splitting its arguments at the commas inside the braces.
  EXPECT_EQ(serviceControl.calls, (std::vector<std::string>{"watch", "dispatch", "shutdown"}));
  ASSERT_FALSE(log.entries.empty());
  EXPECT_EQ(log.entries[0], kUnloadFromCode);
}

constexpr const char* kSettings =
    "[TCP Server Service]\nlocal_port=0\nfile_interval=0\ndisconnect_interval=0\n"
    "[Sites]\n1=127.0.0.2\n";

TEST_F(ServiceFixture, ServiceModeStartsOnTheStartEventAndStopsOnTheStopEvent) {
  WriteSettings(kSettings);
  auto& form = Make("");
  form.Load();
  ASSERT_FALSE(form.Ended());
  // Fatal, because the events below are raised through this pointer.
  ASSERT_NE(serviceControl.dispatched, nullptr);
  EXPECT_TRUE(log.entries.empty()) << "nothing runs before the start event";

  EXPECT_TRUE(serviceControl.dispatched->OnStart());
  EXPECT_TRUE(std::filesystem::is_directory(folder.Path() / "data"));
  ASSERT_EQ(log.entries.size(), 1u);
  EXPECT_EQ(log.entries[0].type, 0);
  EXPECT_EQ(log.entries[0].id, 110);
  EXPECT_EQ(log.entries[0].message,
            "Service attempted to start with the following settings:Version:1.2.1\r\nINI File: " +
                (folder.Path() / "pbxcollector.ini").string());

  serviceControl.dispatched->OnStop();
  EXPECT_TRUE(form.Ended());
  EXPECT_EQ(form.ExitStatus(), 0);
  // Looks at the last entry, so the stop may log others before the unload.
  EXPECT_EQ(log.entries.back(), kUnloadFromCode);
}

// Without a settings file the start fails inside Load, and it must fail before the data folder is
// created.
TEST_F(ServiceFixture, AFailedStartInDebugModeReportsAndUnloads) {
  auto& form = Make("--debug");
  form.Load();
  EXPECT_TRUE(form.Ended());
  EXPECT_EQ(form.ExitStatus(), 1);
  ASSERT_GE(log.entries.size(), 2u);
  EXPECT_EQ(log.entries[0], testing::ErrorEntry("INI file not found: " +
                                                    (folder.Path() / "pbxcollector.ini").string(),
                                                "oSVC_Start"));
  EXPECT_EQ(log.entries[1], kUnloadFromCode);
  EXPECT_FALSE(std::filesystem::exists(folder.Path() / "data"));
}

TEST_F(ServiceFixture, InteractiveModeShowsTheWindowAndPutsTheStartErrorOnTheLabel) {
  auto& form = Make("--Interactive");
  form.Load();
  EXPECT_TRUE(form.Ended());
  ASSERT_FALSE(ui.infoTexts.empty());
  EXPECT_EQ(ui.infoTexts[0],
            "INI file not found: " + (folder.Path() / "pbxcollector.ini").string());
}

struct UnloadCase {
  std::int16_t reason;
  const char* text;
  bool unloads;
};

// Reason 2 is the one row that leaves the form loaded. Values outside 0 to 5, here 6 and -1, share
// the unknown text and still unload.
const UnloadCase kUnloadCases[] = {
    {0, "User has chosen Close command from Control menu box on form.", true},
    {1, "Unload method invoked from code.", true},
    {2, "Current Windows session ending.", false},
    {3, "Windows Task Manager is closing the application.", true},
    {4, "MDI child form is closing because the MDI form is closing.", true},
    {5, "The owner of the form is closing.", true},
    {6, "Unknown reason for form unloading.", true},
    {-1, "Unknown reason for form unloading.", true},
};

class UnloadRequests : public ServiceFixture, public ::testing::WithParamInterface<UnloadCase> {};

TEST_P(UnloadRequests, AreLoggedAndOnlyTheSessionEndIsRefused) {
  WriteSettings(kSettings);
  auto& form = Make("--debug");
  form.Load();
  ASSERT_FALSE(form.Ended());
  // Drops what the start logged, so that entry 0 below belongs to the unload request.
  log.entries.clear();
  form.OnUnloadRequest(GetParam().reason);
  ASSERT_FALSE(log.entries.empty());
  EXPECT_EQ(log.entries[0], (LoggedEntry{2, 108, GetParam().text}));
  EXPECT_EQ(form.Ended(), GetParam().unloads);
  // A refused request leaves the form running, so there is no exit status to check for reason 2.
  if (GetParam().unloads) {
    EXPECT_EQ(form.ExitStatus(), 0);
    EXPECT_EQ(log.entries.size(), 1u) << "an ordinary shutdown reports nothing else";
  }
}

// No name generator is given, so the cases are numbered by row: reason -1 runs as case 7.
INSTANTIATE_TEST_SUITE_P(Reasons, UnloadRequests, ::testing::ValuesIn(kUnloadCases));

}  // namespace
}  // namespace pbx
