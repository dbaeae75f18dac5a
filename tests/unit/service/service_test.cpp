/*
 * Drives a whole Service through its command-line switches, its start and its stop, and judges it
 * by what it leaves behind: log entries, message boxes, terminal text, calls to the service
 * manager, files and the exit status. The fixture passes in recording fakes for the system's
 * parts, but a real file system, clock and event loop. A test sets the fakes' answers and writes
 * any settings first, then calls Make and Load. One-shot switches have ended when Load returns,
 * debug mode has started the service by then, and service mode waits until the test calls OnStart
 * through the events object that the fake dispatcher kept.
 */
#include "service/service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "platform/application.hpp"
#include "platform/clock.hpp"
#include "platform/file_system.hpp"
#include "platform/ini_reader.hpp"
#include "platform/service_control.hpp"
#include "platform/terminal.hpp"
#include "support/free_port.hpp"
#include "support/recording_event_log.hpp"
#include "support/temp_folder.hpp"

namespace pbx {
namespace {

using testing::LoggedEntry;
using testing::RecordingUserInterface;

// Stands for the running program. The fields are read at the time of the call, so a test may set
// anotherInstance at any point before Load.
class FakeApplication final : public platform::Application {
 public:
  std::string Folder() const override { return folder; }
  std::string RawCommandLine() const override { return commandLine; }
  bool AnotherInstanceRunning() override { return anotherInstance; }

  std::string folder;
  std::string commandLine;
  bool anotherInstance = false;
};

// Plays the service manager. Most calls are noted by name in the order they come, so a test can
// check both what was asked and in which sequence, and the result fields decide the answers.
class FakeServiceControl final : public platform::ServiceControl {
 public:
  bool RegisterService() noexcept override {
    calls.push_back("register");
    return registerResult;
  }
  bool UnregisterService() noexcept override {
    calls.push_back("unregister");
    return unregisterResult;
  }
  bool QueryRunning() noexcept override {
    calls.push_back("query");
    return running;
  }
  // This is not added to calls, so the expected call lists stay the same whether or not the
  // service asks for the advice.
  std::string FailureAdvice() const override { return failureAdvice; }
  // Keeps the events object and returns at once without starting anything. The test then acts as
  // the manager by calling OnStart and OnStop on it.
  bool StartDispatcher(platform::ServiceEvents& events) override {
    calls.push_back("dispatch");
    dispatched = &events;
    return dispatchResult;
  }
  // The events object is not kept here, so no stop request arrives by this way. Tests that need
  // one call the service directly.
  void WatchStopRequests(platform::RunMode, platform::ServiceEvents&) override {
    calls.push_back("watch");
  }
  void Shutdown() noexcept override { calls.push_back("shutdown"); }

  bool registerResult = true;
  bool unregisterResult = true;
  bool running = false;
  bool dispatchResult = true;
  std::string failureAdvice;
  platform::ServiceEvents* dispatched = nullptr;
  std::vector<std::string> calls;
};

// Joins everything printed into one string. The text is kept even when printResult makes the call
// report a failure.
class RecordingTerminal final : public platform::Terminal {
 public:
  bool Print(std::string_view text) noexcept override {
    printed += text;
    return printResult;
  }

  std::string printed;
  bool printResult = true;
};

// The entry that ends a run when the program stops itself. It has the same text as stop reason 1
// in the stop cases further down.
const LoggedEntry kStopFromCode{2, 108, "Unload method invoked from code."};

// The service over recording stand-ins for the system's parts and the real
// files, in a program folder of its own.
class ServiceFixture : public ::testing::Test {
 protected:
  ServiceFixture()
      : fileSystem(platform::MakeFileSystem()),
        clock(platform::MakeClock()),
        random(platform::MakeRandom()) {
    // The program's folder is the temporary one, so the default settings file, data folder and
    // status file all land there and vanish with the test.
    application.folder = folder.Path().string();
  }

  // Sets the command line before the service is built. On a second call in the same test, the new
  // service is constructed before the assignment destroys the old one, so a reference from the
  // earlier call is then no longer valid.
  Service& Make(std::string commandLine) {
    application.commandLine = std::move(commandLine);
    service = std::make_unique<Service>(
        io, ServicePlatform{log, ui, application, serviceControl, *fileSystem, *clock, *random,
                            [] { return platform::MakeIniReader(); }, terminal});
    return *service;
  }

  // Writes the file that the service reads when no --config is given. A test that skips this call
  // gets the "INI file not found" failure on a start.
  void WriteSettings(const std::string& text) {
    testing::WriteFile(folder.Path() / "pbxcollector.ini", text);
  }

  testing::TempFolder folder;
  // One port for the whole test, so that a test can put the same number into the settings and hold
  // it with a socket of its own.
  std::uint16_t port = testing::FreePort();
  testing::RecordingEventLog log;
  RecordingUserInterface ui;
  RecordingTerminal terminal;
  FakeApplication application;
  FakeServiceControl serviceControl;
  std::unique_ptr<platform::FileSystem> fileSystem;
  std::unique_ptr<platform::Clock> clock;
  std::unique_ptr<platform::Random> random;
  asio::io_context io;
  // Declared last and therefore destroyed first, while the loop, the fakes and the file system
  // handed to it still exist.
  std::unique_ptr<Service> service;
};

// One switch with the answers the fake gives and the outcome expected. The calls are listed
// without "shutdown", which the test removes. A box is its text and a number, 64 in the success
// rows and 48 in the failure rows.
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
  // What the platform says of a failed registration, for the box.
  const char* failureAdvice = "";
};

// The rows also fix the order of work: a removal asks whether the service runs, and a running one
// stops it there, with no "unregister" even though that would succeed. " --INSTALL " shows that
// neither case nor surrounding spaces matter. A reason follows the box's first sentence after an
// empty line, and without one the sentence stands alone.
const BoxCase kOneShotCases[] = {
    {"InstallSucceeds",
     "--install",
     true,
     false,
     true,
     {"register"},
     {{"Service installed successfully", 64}},
     {kStopFromCode},
     0},
    {"InstallFails",
     " --INSTALL ",
     false,
     false,
     true,
     {"register"},
     {{"Service failed to install", 48}},
     {kStopFromCode},
     1},
    {"InstallFailsWithTheReason",
     "--install",
     false,
     false,
     true,
     {"register"},
     {{"Service failed to install\n\nThe service is already installed.", 48}},
     {kStopFromCode},
     1,
     "The service is already installed."},
    {"RemoveFailsWithTheReason",
     "--remove",
     true,
     false,
     false,
     {"query", "unregister"},
     {{"Service failed to remove\n\nThe service is not installed.", 48}},
     {kStopFromCode},
     1,
     "The service is not installed."},
    // The reason is for the box: the silent switch shows none.
    {"SilentInstallFailsQuietlyWithAReason",
     "--silentinstall",
     false,
     false,
     true,
     {"register"},
     {},
     {kStopFromCode},
     1,
     "The service is already installed."},
    {"RemoveWhileRunning",
     "--remove",
     true,
     true,
     true,
     {"query"},
     {{"Service failed to remove: service is running\n\nStop the service first.", 48}},
     {kStopFromCode},
     1},
    {"RemoveSucceeds",
     "--remove",
     true,
     false,
     true,
     {"query", "unregister"},
     {{"Service removed successfully", 64}},
     {kStopFromCode},
     0},
    {"RemoveFails",
     "--remove",
     true,
     false,
     false,
     {"query", "unregister"},
     {{"Service failed to remove", 48}},
     {kStopFromCode},
     1},
    {"SilentInstallFailsQuietly",
     "--silentinstall",
     false,
     false,
     true,
     {"register"},
     {},
     {kStopFromCode},
     1},
    {"SilentRemoveWhileRunning",
     "--silentremove",
     true,
     true,
     true,
     {"query"},
     {},
     {{2, 109, "Service failed to remove: service is running.\r\nStop service to remove."},
      kStopFromCode},
     1},
    {"SilentRemoveSucceeds",
     "--silentremove",
     true,
     false,
     false,
     {"query", "unregister"},
     {},
     {kStopFromCode},
     1},
};

// The fixture already derives from Test, so the parameter comes in through WithParamInterface.
// TestWithParam would bring in a second Test base.
class OneShotSwitches : public ServiceFixture, public ::testing::WithParamInterface<BoxCase> {};

TEST_P(OneShotSwitches, ShowTheirOutcomeAndStop) {
  const BoxCase& c = GetParam();
  serviceControl.registerResult = c.registerResult;
  serviceControl.running = c.running;
  serviceControl.unregisterResult = c.unregisterResult;
  serviceControl.failureAdvice = c.failureAdvice;
  auto& form = Make(c.commandLine);
  // The switch is carried out entirely inside this call: no loop is run before the outcome is
  // checked.
  form.Load();
  EXPECT_TRUE(form.Ended());
  EXPECT_EQ(form.ExitStatus(), c.exitStatus);
  std::vector<std::string> calls = serviceControl.calls;
  std::erase(calls, "shutdown");
  EXPECT_EQ(calls, c.calls);
  EXPECT_EQ(ui.boxes, c.boxes);
  // No start prepared a data folder: the shutdown makes no finalisation pass,
  // so nothing reports a folder that never existed.
  EXPECT_EQ(log.entries, c.entries);
}

INSTANTIATE_TEST_SUITE_P(Switches, OneShotSwitches, ::testing::ValuesIn(kOneShotCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceFixture, ASecondInstanceIsRefusedBeforeAnythingElse) {
  application.anotherInstance = true;
  // The switch is a valid one that would register the service, so the missing "register" call
  // below shows that the instance check comes before the switch is acted on.
  auto& form = Make("--install");
  form.Load();
  EXPECT_TRUE(form.Ended());
  EXPECT_EQ(form.ExitStatus(), 1);
  // A shutdown is allowed but not required. Any other call, such as "register" or "watch", fails
  // the test.
  EXPECT_TRUE(serviceControl.calls.empty() ||
              serviceControl.calls == std::vector<std::string>{"shutdown"});
  EXPECT_TRUE(ui.boxes.empty());
  EXPECT_EQ(log.entries,
            (std::vector<LoggedEntry>{testing::ErrorEntry("Service already running", "Load"),
                                      kStopFromCode}));
  ASSERT_EQ(ui.refusals.size(), 1u);
  // Searching from position 0 backwards can match only at the start, so this compares the
  // beginning of the refusal and leaves the rest of its wording free.
  EXPECT_EQ(ui.refusals[0].rfind("Service already running / Another copy runs from this folder", 0),
            0u)
      << ui.refusals[0];
}

// Started by the service manager there is no one to tell: the entry is all.
TEST_F(ServiceFixture, ASecondInstanceOfTheServiceTellsNoPerson) {
  application.anotherInstance = true;
  auto& form = Make("");
  form.Load();
  EXPECT_EQ(form.ExitStatus(), 1);
  EXPECT_EQ(log.entries,
            (std::vector<LoggedEntry>{testing::ErrorEntry("Service already running", "Load"),
                                      kStopFromCode}));
  EXPECT_TRUE(ui.refusals.empty());
}

TEST_F(ServiceFixture, AnInvalidArgumentIsReportedWithoutABox) {
  // The first word alone is a valid switch; the extra word makes the whole command line invalid.
  // The person is told through a refusal, which the fake records apart from the boxes.
  auto& form = Make("--install now");
  form.Load();
  EXPECT_TRUE(form.Ended());
  EXPECT_EQ(form.ExitStatus(), 1);
  EXPECT_TRUE(ui.boxes.empty());
  EXPECT_EQ(log.entries,
            (std::vector<LoggedEntry>{testing::ErrorEntry("Invalid command-line argument", "Load"),
                                      kStopFromCode}));
  EXPECT_EQ(ui.refusals, (std::vector<std::string>{
                             "Invalid command-line argument / Type pbxcollector --help at a "
                             "prompt for the switches."}));
}

// One spelling of a printing switch and the text its output must begin with. The rest is not
// compared, because the version line goes on with a commit.
struct PrintCase {
  const char* name;
  const char* commandLine;
  bool anotherInstance;
  const char* printedStart;
};

// The rows with another instance running must give the same output as those without: these
// switches are answered in spite of the instance check that refuses --install.
const PrintCase kPrintCases[] = {
    {"Help", "--help", false, "Usage: pbxcollector [SWITCH]\n"},
    {"HelpAsMinusH", "-h", false, "Usage: pbxcollector [SWITCH]\n"},
    {"HelpAsSlashQuestionMark", "/?", true, "Usage: pbxcollector [SWITCH]\n"},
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
  application.anotherInstance = c.anotherInstance;
  std::filesystem::create_directory(folder.Path() / "data");
  const auto leftover = folder.Path() / "data" / "1_20260101000000ABCDE.ip";
  testing::WriteFile(leftover, "call\r\n");
  auto& form = Make(c.commandLine);
  form.Load();
  EXPECT_TRUE(form.Ended());
  EXPECT_EQ(form.ExitStatus(), 0);
  EXPECT_EQ(terminal.printed.rfind(c.printedStart, 0), 0u) << terminal.printed;
  EXPECT_EQ(terminal.printed.back(), '\n');
  // The text after << is evaluated only when the check fails, so front() is not called on an empty
  // list.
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
  EXPECT_NE(terminal.printed.find("Settings file: " + program + "/pbxcollector.ini\n"),
            std::string::npos)
      << terminal.printed;
  // The data folder is shown with its closing separator, the settings file as a plain path.
  EXPECT_NE(terminal.printed.find("Data folder:   " + program + "/data/\n"), std::string::npos)
      << terminal.printed;
}

TEST_F(ServiceFixture, AFailedPrintEndsWithStatusOne) {
  // The terminal's answer decides the exit status: the same switch ends with 0 when the print
  // succeeds. A failed print is not logged either.
  terminal.printResult = false;
  auto& form = Make("--version");
  form.Load();
  EXPECT_TRUE(form.Ended());
  EXPECT_EQ(form.ExitStatus(), 1);
  EXPECT_TRUE(log.entries.empty());
}

TEST_F(ServiceFixture, AFailedDispatchStops) {
  serviceControl.dispatchResult = false;
  auto& form = Make("");
  form.Load();
  EXPECT_TRUE(form.Ended());
  EXPECT_EQ(form.ExitStatus(), 1);
  // The order matters here: stop requests are watched before the dispatcher is entered, and the
  // shutdown follows although the dispatch failed.
  EXPECT_EQ(serviceControl.calls, (std::vector<std::string>{"watch", "dispatch", "shutdown"}));
  EXPECT_EQ(log.entries, std::vector<LoggedEntry>{kStopFromCode});
}

// Settings that start the service on `port`, plus `extra` in the first section.
std::string SettingsText(std::uint16_t port, const std::string& extra = "") {
  // The extra text lands between the last key and the [Sites] header. It must end with a newline
  // of its own, or the header would be joined to its last line and the section would be lost.
  return "[TCP Server Service]\nlocal_port=" + std::to_string(port) +
         "\nfile_interval=0\ndisconnect_interval=0\n" + extra + "[Sites]\n1=127.0.0.2\n";
}

TEST_F(ServiceFixture, ServiceModeStartsOnTheStartEventAndStopsOnTheStopEvent) {
  WriteSettings(SettingsText(port));
  auto& form = Make("");
  // With no switch, Load only hands the service to the dispatcher. The settings are written
  // already, but neither the start-up entry nor the data folder may appear until OnStart.
  form.Load();
  ASSERT_FALSE(form.Ended());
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
  EXPECT_EQ(log.entries.back(), kStopFromCode);
}

TEST_F(ServiceFixture, AFailedStartInDebugModeReportsAndStops) {
  // No settings file is written, so the start fails on its first need. Debug mode starts within
  // Load, without a start event, and the failure has already ended the service when Load returns.
  auto& form = Make("--debug");
  form.Load();
  EXPECT_TRUE(form.Ended());
  EXPECT_EQ(form.ExitStatus(), 78);
  EXPECT_EQ(
      log.entries,
      (std::vector<LoggedEntry>{
          testing::ErrorEntry(
              "INI file not found: " + (folder.Path() / "pbxcollector.ini").string(), "oSVC_Start"),
          kStopFromCode}));
  EXPECT_FALSE(std::filesystem::exists(folder.Path() / "data"));
}

// A settings text that must stop the start and the error it must give. The placeholders are filled
// in at run time, because the port and the folder differ for each test.
struct SettingsFailure {
  const char* name;
  std::string settings;  // "{port}" stands for a free port; "folder": a folder in its place
  std::string error;     // "{path}" stands for the settings file's path
};

class SettingsFailures : public ServiceFixture,
                         public ::testing::WithParamInterface<SettingsFailure> {};

// Each ends the process with 78, so that the service manager does not start it
// again and again; none gets as far as the data folder.
TEST_P(SettingsFailures, EndTheProcessWithExitStatus78) {
  const std::string path = (folder.Path() / "pbxcollector.ini").string();
  std::string settings = GetParam().settings;
  if (settings == "folder") {
    // A folder of that name exists but cannot be read as a file, so the error differs from the one
    // for a missing file.
    std::filesystem::create_directory(path);
  } else {
    // Both placeholders, {port} and {path}, are six characters long, which is the 6 in the
    // replacements. Only the first occurrence is filled in, so a case may use each one once.
    if (const auto at = settings.find("{port}"); at != std::string::npos)
      settings.replace(at, 6, std::to_string(port));
    WriteSettings(settings);
  }
  std::string error = GetParam().error;
  if (const auto at = error.find("{path}"); at != std::string::npos)
    error.replace(at, 6, path);

  auto& form = Make("--debug");
  form.Load();
  EXPECT_TRUE(form.Ended());
  EXPECT_EQ(form.ExitStatus(), 78);
  EXPECT_EQ(log.entries,
            (std::vector<LoggedEntry>{testing::ErrorEntry(error, "oSVC_Start"), kStopFromCode}));
  EXPECT_FALSE(std::filesystem::exists(folder.Path() / "data"));
}

// A std::string rather than a plain literal, because the cases join it to literals with +, which
// two literals do not allow.
const std::string kSitesPart = "[Sites]\n1=127.0.0.2\n";

// Zero and an empty value are refused by the rule for local_port, while 70000 fails as a port
// number in general, with another text and a range that starts at 0. The duplicate address names
// the later site first: site 2 repeats the address of site 1.
INSTANTIATE_TEST_SUITE_P(
    Start, SettingsFailures,
    ::testing::Values(
        SettingsFailure{"AFolderInPlaceOfTheFile", "folder",
                        "Can't read INI file: {path}: Is a directory"},
        SettingsFailure{"PortZero", "[TCP Server Service]\nlocal_port=0\n" + kSitesPart,
                        "Invalid local_port: '0' (the port must lie within 1 to 65535)"},
        SettingsFailure{"PortEmpty", "[TCP Server Service]\nlocal_port=\n" + kSitesPart,
                        "Invalid local_port: '' (the port must lie within 1 to 65535)"},
        SettingsFailure{"PortOutOfRange", "[TCP Server Service]\nlocal_port=70000\n" + kSitesPart,
                        "Invalid port number: 70000 (a port lies within 0 to 65535)"},
        SettingsFailure{"Overflow",
                        "[TCP Server Service]\nlocal_port={port}\nmax_count=40000\n" + kSitesPart,
                        "Overflow"},
        SettingsFailure{"NoSitesSection", "[TCP Server Service]\nlocal_port={port}\n",
                        "Can't find [Sites] section in config file: {path}"},
        SettingsFailure{"DuplicateAddress",
                        "[TCP Server Service]\nlocal_port={port}\n[Sites]\n1=127.0.0.2\n"
                        "2=127.0.0.2\n",
                        "Duplicate IP: 127.0.0.2 for site 2 and 1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceFixture, AHeldPortIsNoSettingsFailure) {
  // Takes the port before the service starts and keeps it until the test ends, so the service
  // cannot listen on it.
  asio::ip::tcp::acceptor holder(io, asio::ip::tcp::endpoint(asio::ip::address_v4::any(), port));
  WriteSettings(SettingsText(port));
  const auto data = folder.Path() / "data";
  auto& form = Make("--debug");
  form.Load();
  EXPECT_TRUE(form.Ended());
  EXPECT_EQ(form.ExitStatus(), 1) << "another program may let the port go";
  // Unlike after a settings failure, the data folder exists: the start got past the settings and
  // prepared it before the port stopped it. The shutdown then has a folder to work on and must not
  // log a RenameFiles error.
  EXPECT_TRUE(std::filesystem::is_directory(data));
  for (const LoggedEntry& entry : log.entries)
    EXPECT_EQ(entry.message.find("RenameFiles"), std::string::npos) << entry.message;
}

TEST_F(ServiceFixture, InteractiveModeShowsTheWindowAndPutsTheStartErrorOnTheLabel) {
  auto& form = Make("--Interactive");
  form.Load();
  EXPECT_TRUE(form.Ended());
  ASSERT_FALSE(ui.infoTexts.empty());
  // The label gets the error's description alone, without the "oSVC_Start" source that the log
  // entry carries.
  EXPECT_EQ(ui.infoTexts[0],
            "INI file not found: " + (folder.Path() / "pbxcollector.ini").string());
}

// A stop reason as a raw number, the text logged for it, and whether the service ends. The number
// is signed so that -1 can stand among the unknown reasons.
struct StopCase {
  std::int16_t reason;
  const char* text;
  bool unloads;
};

// Reasons 0 to 5 have texts of their own. The values on either side, -1 and 6, share the "Unknown
// reason" text and still end the service.
const StopCase kStopCases[] = {
    {0, "User has chosen Close command from Control menu box on form.", true},
    {1, "Unload method invoked from code.", true},
    {2, "Current Windows session ending.", false},
    {3, "Windows Task Manager is closing the application.", true},
    {4, "MDI child form is closing because the MDI form is closing.", true},
    {5, "The owner of the form is closing.", true},
    {6, "Unknown reason for form unloading.", true},
    {-1, "Unknown reason for form unloading.", true},
};

class StopRequests : public ServiceFixture, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopRequests, AreLoggedAndOnlyTheSessionEndIsRefused) {
  WriteSettings(SettingsText(port));
  auto& form = Make("--debug");
  form.Load();
  ASSERT_FALSE(form.Ended());
  // Drops the start-up entry, so that the first entry checked below is the one for the stop
  // request.
  log.entries.clear();
  form.OnStopRequest(static_cast<platform::StopReason>(GetParam().reason));
  ASSERT_FALSE(log.entries.empty());
  EXPECT_EQ(log.entries[0], (LoggedEntry{2, 108, GetParam().text}));
  // For reason 2 the request is logged but the service stays loaded, so no exit status is checked
  // in that case.
  EXPECT_EQ(form.Ended(), GetParam().unloads);
  if (GetParam().unloads) {
    EXPECT_EQ(form.ExitStatus(), 0);
    EXPECT_EQ(log.entries.size(), 1u) << "an ordinary shutdown reports nothing else";
  }
}

// Named by the reason, so the names are the same at discovery and at run.
INSTANTIATE_TEST_SUITE_P(Reasons, StopRequests, ::testing::ValuesIn(kStopCases),
                         [](const auto& info) {
                           // GoogleTest allows no minus sign in a test's name, so -1 becomes
                           // "Minus1", while 3 becomes "Reason3".
                           const int reason = info.param.reason;
                           return reason < 0 ? "Minus" + std::to_string(-reason)
                                             : "Reason" + std::to_string(reason);
                         });

// Picks a free port on each call instead of using the fixture's, and takes the site lines whole so
// that they can carry options. Both texts must bring their own newlines.
std::string HealthSettingsText(const std::string& extra, const std::string& sites) {
  return "[TCP Server Service]\nlocal_port=" + std::to_string(testing::FreePort()) +
         "\nfile_interval=0\ndisconnect_interval=0\n" + extra + "[Sites]\n" + sites;
}

TEST_F(ServiceFixture, AStartWritesTheStatusFileBesideTheProgramAndTheStopMarksItStopped) {
  WriteSettings(HealthSettingsText("", "1=127.0.0.2\n2=127.0.0.3,udp,silence=60\n"));
  auto& form = Make("--debug");
  form.Load();
  ASSERT_FALSE(form.Ended()) << ::testing::PrintToString(log.messages());
  const auto status = folder.Path() / "pbxcollector.prom";
  // Written off the loop, at once after the start.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The loop runs in short turns, so the wait ends soon after the file appears. The deadline only
  // keeps a failing test from hanging.
  while (!std::filesystem::exists(status) && std::chrono::steady_clock::now() < deadline)
    io.run_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(std::filesystem::exists(status));
  const std::string running = testing::ReadFile(status);
  // The newline in front ties the match to the start of a line, so a line that merely contains the
  // same name does not count.
  EXPECT_NE(running.find("\npbxcollector_running 1\n"), std::string::npos);
  EXPECT_NE(
      running.find("pbxcollector_site_silence_interval_seconds{site=\"2\",address=\"127.0.0.3\","
                   "transport=\"udp\"} 60\n"),
      std::string::npos);
  // Only the start-up entry: the status file and the watch write none.
  EXPECT_EQ(log.entries.size(), 1u);

  form.OnStop();
  // The loop is not run between the stop and this read, so the stopped state must be on disk by
  // the time OnStop returns.
  EXPECT_NE(testing::ReadFile(status).find("\npbxcollector_running 0\n"), std::string::npos);
  EXPECT_TRUE(testing::FileNames(folder.Path() / "data").empty());
}

TEST_F(ServiceFixture, AnEmptyStatusFileSettingWritesNone) {
  // The key is present but empty, which turns the file off. Leaving the key out, as the test
  // before does, gives the default file beside the program.
  WriteSettings(HealthSettingsText("status_file=\n", "1=127.0.0.2\n"));
  auto& form = Make("--debug");
  form.Load();
  ASSERT_FALSE(form.Ended());
  form.OnStop();
  // The check comes after OnStop because the stop writes the file at once when there is one, so it
  // would show here even though the loop never ran.
  EXPECT_FALSE(std::filesystem::exists(folder.Path() / "pbxcollector.prom"));
}

TEST_F(ServiceFixture, AMalformedSiteOptionOrHealthKeyFailsTheStartNamingIt) {
  const std::pair<std::string, std::string> cases[] = {
      {HealthSettingsText("", "1=127.0.0.2\n12=10.1.2.3,silence=abc\n"),
       "Invalid option for site 12: silence=abc"},
      {HealthSettingsText("status_interval=soon\n", "1=127.0.0.2\n"),
       "Invalid value for status_interval: soon"},
  };
  for (const auto& [settings, error] : cases) {
    // Both rounds share one log, so the entries of the first are dropped to make entries[0] the
    // error of this round.
    log.entries.clear();
    WriteSettings(settings);
    auto& form = Make("--debug");
    form.Load();
    EXPECT_TRUE(form.Ended());
    EXPECT_EQ(form.ExitStatus(), kExitSettingsFailure);
    ASSERT_FALSE(log.entries.empty());
    EXPECT_EQ(log.entries[0], testing::ErrorEntry(error, "oSVC_Start"));
    EXPECT_FALSE(std::filesystem::exists(folder.Path() / "pbxcollector.prom"));
  }
}

}  // namespace
}  // namespace pbx

namespace pbx {
namespace {

// A settings text with the exit status and a piece of the printout that --check-config must give
// for it.
struct CheckCase {
  const char* name;
  std::string settings;
  int exitStatus;
  std::string printed;  // a part of what it prints
};

// GoogleTest finds this function by the argument's type and uses it to show a case. Without it the
// struct's raw bytes are printed, including pointers that change from run to run.
void PrintTo(const CheckCase& c, std::ostream* os) {
  *os << c.name;
}

class CheckConfigSwitch : public ServiceFixture, public ::testing::WithParamInterface<CheckCase> {};

// Beside a running service (its instance lock held): nothing but the printout,
// no event, no box, no service call, no data folder.
TEST_P(CheckConfigSwitch, PrintsTheOutcomeAloneAndEndsWithItsStatus) {
  application.anotherInstance = true;
  WriteSettings(GetParam().settings);
  auto& form = Make(" --Check-Config");
  form.Load();
  const std::string& printed = terminal.printed;
  EXPECT_TRUE(form.Ended());
  EXPECT_EQ(form.ExitStatus(), GetParam().exitStatus);
  EXPECT_NE(printed.find(GetParam().printed), std::string::npos) << printed;
  EXPECT_TRUE(log.entries.empty());
  EXPECT_TRUE(ui.boxes.empty());
  // This list is compared whole, so not even a "shutdown" may be recorded, unlike with the
  // printing switches, where that call is removed first.
  EXPECT_TRUE(serviceControl.calls.empty());
  EXPECT_FALSE(std::filesystem::exists(folder.Path() / "data"));
  // The loop stops by itself as soon as it has no work left. If the check had left a timer or
  // socket pending, run_for would give up after 200 ms and stopped() would be false.
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(io.stopped()) << "the loop would wait for work";
}

INSTANTIATE_TEST_SUITE_P(
    Settings, CheckConfigSwitch,
    ::testing::Values(CheckCase{"Good", "[TCP Server Service]\n[Sites]\n1=127.0.0.2\n", 0,
                                "The start would succeed"},
                      CheckCase{"Refused", "[TCP Server Service]\n[Sites]\n0=127.0.0.2\n", 78,
                                "The start would fail on line 3"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pbx

namespace pbx {
namespace {

// Beside a running service (its instance lock held): the report goes to the
// terminal, so the Windows build prints where the command was typed; no event,
// no box, no data folder, and the exit status is the report's.
TEST_F(ServiceFixture, StatusPrintsThroughTheTerminalAndEndsWithTheReportsStatus) {
  application.anotherInstance = true;
  // Only the settings are written and no service has run in this folder, so there is no status
  // file to report on. The report names the path where it looked and ends with 3.
  WriteSettings("[TCP Server Service]\n[Sites]\n1=127.0.0.2\n");
  auto& form = Make(" --Status ");
  form.Load();
  EXPECT_TRUE(form.Ended());
  EXPECT_EQ(form.ExitStatus(), 3);
  EXPECT_NE(
      terminal.printed.find("No status file at " + (folder.Path() / "pbxcollector.prom").string()),
      std::string::npos)
      << terminal.printed;
  EXPECT_TRUE(log.entries.empty());
  EXPECT_TRUE(ui.boxes.empty());
  EXPECT_TRUE(serviceControl.calls.empty());
  EXPECT_FALSE(std::filesystem::exists(folder.Path() / "data"));
}

}  // namespace
}  // namespace pbx
