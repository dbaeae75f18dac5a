/*
 * Tests SystemdServiceControl from three sides. The Systemctl fixture puts a shell script in
 * systemctl's place and compares the unit file and the logged command lines for installing,
 * removing and querying. Dispatcher plays systemd's notification socket and checks what a start
 * reports. StopSignals and Watching raise real signals in the test process, turn the io_context by
 * hand and compare the recorded service events; there WatchStopRequests must come before the raise
 * and Shutdown after it.
 */
#include "platform/posix/service_control.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/posix/systemd_unit.hpp"
#include "posix_test_support.hpp"
#include "support/temp_folder.hpp"

namespace pbx::platform::posix {
namespace {

namespace fs = std::filesystem;
using pbx::testing::ReadFile;
using pbx::testing::RecordingServiceEvents;
using pbx::testing::ScopedEnvironment;
using pbx::testing::WriteFile;
using std::chrono::milliseconds;

const std::string kUnit(kUnitName);

// The unit for a program in "/opt/pbx collector", as systemd must read it.
const std::string kExpectedUnit =
    "# Written by the program's --install switch and removed by its --remove switch.\n"
    "[Unit]\n"
    "Description=Morvanti TCP Server Service\n"
    "After=network.target\n"
    "\n"
    "[Service]\n"
    "Type=notify\n"
    "ExecStart=\"/opt/pbx collector/pbxcollector\"\n"
    "ExecReload=/bin/kill -HUP $MAINPID\n"
    "Restart=on-failure\n"
    "RestartSec=5s\n"
    "# 78: the settings are wrong; starting again would only fail again.\n"
    "RestartPreventExitStatus=78\n"
    "# Each TCP site holds a connection and a file: room for all 999 sites, and more.\n"
    "LimitNOFILE=8192\n"
    "# The service writes nothing but its data folder and its status file, beside the program.\n"
    "ProtectSystem=strict\n"
    "ProtectHome=read-only\n"
    "ReadWritePaths=\"/opt/pbx collector\"\n"
    "PrivateTmp=yes\n"
    "PrivateDevices=yes\n"
    "NoNewPrivileges=yes\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectControlGroups=yes\n"
    "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n"
    "RestrictNamespaces=yes\n"
    "LockPersonality=yes\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// A stand-in for systemctl: it appends its arguments to a file, one run a line,
// and exits with the status written in "status-<first argument>" (0 without).
class Systemctl : public ::testing::Test {
 protected:
  // The script takes its exit status from the file "status-" plus its first argument, and 0 when
  // cat finds none. After ExitWith("enable", 1), "enable <unit>" exits with 1 while
  // "daemon-reload" still exits with 0.
  void SetUp() override {
    fs::create_directory(units_);
    WriteStandIn("exit \"$(cat '" + temp_.Path().string() +
                 "/status-'\"$1\" 2>/dev/null || echo 0)\"");
  }

  // The arguments are logged before `ending` runs, so a call is on record even when the script
  // then fails or hangs. The permissions are set afterwards because the script needs the execute
  // bit to be started.
  void WriteStandIn(const std::string& ending) {
    WriteFile(standIn_,
              "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + calls_.string() + "'\n" + ending + "\n");
    fs::permissions(standIn_, fs::perms::owner_all);
  }

  void ExitWith(const std::string& command, int status) {
    WriteFile(temp_.Path() / ("status-" + command), std::to_string(status));
  }

  std::vector<std::string> Calls() const {
    // Without a file the stream reads no line, so an empty list means that the script never ran.
    std::vector<std::string> lines;
    std::ifstream in(calls_);
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }

  // The program's path has a space, which makes the unit's quoting part of each comparison. The
  // bound of 20 seconds is far more than the script needs, so a slow machine is not taken for a
  // hang.
  SystemdSetup Setup() const {
    SystemdSetup setup;
    setup.unitFolder = units_;
    setup.systemctl = standIn_.string();
    setup.program = "/opt/pbx collector/pbxcollector";
    setup.commandBound = milliseconds(20000);
    return setup;
  }

  fs::path UnitFile() const { return units_ / kUnit; }

  // Must stay ahead of the paths below: members are initialized in the order of their declaration,
  // and those paths are built from this folder's.
  pbx::testing::TempFolder temp_;
  fs::path units_ = temp_.Path() / "units";
  fs::path standIn_ = temp_.Path() / "systemctl";
  fs::path calls_ = temp_.Path() / "calls";
  asio::io_context io_;
};

TEST_F(Systemctl, InstallWritesTheUnitThenReloadsAndEnables) {
  // A mask of 077 would take the read bits from group and others, yet the unit must end up with
  // mode 0644. The mask belongs to the whole process, so it is put back before the first check.
  const mode_t oldMask = ::umask(077);
  SystemdServiceControl control(io_, Setup());
  const bool registered = control.RegisterService();
  ::umask(oldMask);
  EXPECT_TRUE(registered);
  EXPECT_EQ(ReadFile(UnitFile()), kExpectedUnit);
  // The order matters: systemd must have read the new unit before it is asked to enable it.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"daemon-reload", "enable " + kUnit}));
  EXPECT_EQ(fs::status(UnitFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read)
      << "systemd must read the unit whatever the installer's umask";
  // The unit is the folder's only entry, so no temporary file was left beside it.
  EXPECT_EQ(pbx::testing::FileNames(units_), std::vector<std::string>{kUnit});
}

TEST_F(Systemctl, InstallReplacesAnOlderUnit) {
  WriteFile(UnitFile(), "[Service]\nExecStart=/old/place/pbxcollector\n");
  SystemdServiceControl control(io_, Setup());
  EXPECT_TRUE(control.RegisterService());
  EXPECT_EQ(ReadFile(UnitFile()), kExpectedUnit);
}

// A systemctl command that is made to fail, and the runs that must be on record by then, the
// failing one included.
struct FailingStep {
  std::string command;
  std::vector<std::string> expectedCalls;
};

TEST_F(Systemctl, InstallFailsWhenAStepFailsAndStopsThere) {
  const std::vector<FailingStep> cases = {
      {"daemon-reload", {"daemon-reload"}},
      {"enable", {"daemon-reload", "enable " + kUnit}},
  };
  for (const auto& c : cases) {
    fs::remove(calls_);
    // The status files of all cases go first. Otherwise the failing "daemon-reload" of the first
    // pass would still be set in the second and end it before "enable" ran.
    for (const auto& other : cases)
      fs::remove(temp_.Path() / ("status-" + other.command));
    ExitWith(c.command, 1);
    SystemdServiceControl control(io_, Setup());
    EXPECT_FALSE(control.RegisterService()) << c.command << " failed";
    EXPECT_EQ(Calls(), c.expectedCalls) << c.command << " failed";
  }
}

TEST_F(Systemctl, InstallFailsWithoutSystemctlWhenTheUnitCannotBeWritten) {
  auto setup = Setup();
  // This folder does not exist, so writing the unit fails, and systemctl must not be asked to act
  // on a unit that was never written.
  setup.unitFolder = temp_.Path() / "missing";
  SystemdServiceControl control(io_, setup);
  EXPECT_FALSE(control.RegisterService());
  EXPECT_TRUE(Calls().empty());
}

TEST_F(Systemctl, InstallRefusesAProgramSystemdCouldNotStart) {
  auto setup = Setup();
  // A double quote has no form in the unit that systemd would start, so the installation must end
  // before it writes or runs anything.
  setup.program = "/opt/pb\"x/pbxcollector";
  SystemdServiceControl control(io_, setup);
  EXPECT_FALSE(control.RegisterService());
  EXPECT_FALSE(fs::exists(UnitFile()));
  EXPECT_TRUE(Calls().empty());
}

TEST_F(Systemctl, InstallFailsWhenSystemctlCannotRun) {
  auto setup = Setup();
  // Nothing stands at this path, so the command cannot even be started; that must count as a
  // failure just like a bad exit status.
  setup.systemctl = (temp_.Path() / "no-systemctl").string();
  SystemdServiceControl control(io_, setup);
  EXPECT_FALSE(control.RegisterService());
}

TEST_F(Systemctl, RemoveDisablesDeletesTheUnitAndReloads) {
  WriteFile(UnitFile(), kExpectedUnit);
  SystemdServiceControl control(io_, Setup());
  EXPECT_TRUE(control.UnregisterService());
  EXPECT_FALSE(fs::exists(UnitFile()));
  // The unit is disabled while its file is still there for systemctl to read, and the reload comes
  // last so that systemd notices the deletion.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"disable " + kUnit, "daemon-reload"}));
}

TEST_F(Systemctl, RemoveKeepsTheUnitWhenDisableFails) {
  WriteFile(UnitFile(), kExpectedUnit);
  ExitWith("disable", 1);
  SystemdServiceControl control(io_, Setup());
  // A failed disable ends the removal: the file stays and no "daemon-reload" follows.
  EXPECT_FALSE(control.UnregisterService());
  EXPECT_TRUE(fs::exists(UnitFile()));
  EXPECT_EQ(Calls(), std::vector<std::string>{"disable " + kUnit});
}

TEST_F(Systemctl, RemoveFailsWhenTheUnitCannotBeDeleted) {
  // A folder in the unit's place cannot be removed as a file.
  fs::create_directory(UnitFile());
  // The file inside matters: std::filesystem::remove also deletes an empty folder, so without it a
  // removal could succeed.
  WriteFile(UnitFile() / "keep", "x");
  SystemdServiceControl control(io_, Setup());
  EXPECT_FALSE(control.UnregisterService());
}

TEST_F(Systemctl, RunningIsTheExitStatusOfIsActive) {
  // systemctl's is-active exits with 0 for an active unit, with 3 for one that is not active and
  // with 4 for one it does not know. Only 0 may count as running.
  const std::vector<std::pair<int, bool>> cases = {{0, true}, {3, false}, {4, false}};
  for (const auto& [status, running] : cases) {
    fs::remove(calls_);
    ExitWith("is-active", status);
    SystemdServiceControl control(io_, Setup());
    EXPECT_EQ(control.QueryRunning(), running) << "exit status " << status;
    EXPECT_EQ(Calls(), std::vector<std::string>{"is-active --quiet " + kUnit});
  }
}

TEST_F(Systemctl, AHungSystemctlIsKilledAndCountsAsFailed) {
  const auto pidFile = temp_.Path() / "pid";
  // exec puts sleep in the shell's place under the same process id, so the id written to the file
  // is that of the process that hangs. Without exec, sleep would be a child of the shell and could
  // outlive its kill.
  WriteStandIn("echo $$ > '" + pidFile.string() + "'\nexec sleep 30");
  auto setup = Setup();
  // The bound is a hundredth of the 30 seconds that the script sleeps, so only a kill can end the
  // command in time.
  setup.commandBound = milliseconds(300);
  SystemdServiceControl control(io_, setup);
  EXPECT_FALSE(control.QueryRunning());
  const pid_t pid = std::stoi(ReadFile(pidFile));
  // Signal 0 is not delivered; it only asks whether the process exists. A killed child that nobody
  // has waited for still exists, so this also checks that it was reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "the stand-in " << pid << " still runs";
}

// The start request: the process started by systemd with a notification socket.
class Dispatcher : public ::testing::Test {
 protected:
  // Declared before the listener, which binds its socket in this folder.
  pbx::testing::TempFolder temp_;
  pbx::testing::NotifyListener systemd_{temp_.Path()};
  asio::io_context io_;
  SystemdServiceControl control_{io_, SystemdSetup{}};
};

TEST_F(Dispatcher, WithoutANotificationSocketTheManagerDidNotStartTheProcess) {
  // The test runner may itself have NOTIFY_SOCKET set, so the variable is removed for the length
  // of the test.
  ScopedEnvironment unset("NOTIFY_SOCKET", std::nullopt);
  RecordingServiceEvents events;
  EXPECT_FALSE(control_.StartDispatcher(events));
  // poll returns the number of handlers it ran; 0 shows that no start was queued.
  EXPECT_EQ(io_.poll(), 0u);
  EXPECT_TRUE(events.calls.empty());
}

TEST_F(Dispatcher, AStartThatSucceedsIsReportedReady) {
  ScopedEnvironment socket("NOTIFY_SOCKET", systemd_.Path());
  RecordingServiceEvents events(RecordingServiceEvents::StartAnswer::kReady);
  ASSERT_TRUE(control_.StartDispatcher(events));
  EXPECT_TRUE(events.calls.empty()) << "the start must come through the loop";
  // Returns as soon as the loop has no work left; the five seconds are only the limit for a start
  // that never comes.
  io_.run_for(std::chrono::seconds(5));
  EXPECT_EQ(events.calls, std::vector<std::string>{"start"});
  EXPECT_EQ(systemd_.messages(), std::vector<std::string>{"READY=1"});
}

TEST_F(Dispatcher, AStartThatFailsSaysSoAndEndsTheProcess) {
  for (const auto answer : {RecordingServiceEvents::StartAnswer::kFailed,
                            RecordingServiceEvents::StartAnswer::kThrows}) {
    ScopedEnvironment socket("NOTIFY_SOCKET", systemd_.Path());
    RecordingServiceEvents events(answer);
    ASSERT_TRUE(control_.StartDispatcher(events));
    // The first pass leaves the io_context stopped for want of work, and a stopped one returns
    // from run_for at once. Without the restart the second answer would never be asked for.
    io_.restart();
    io_.run_for(std::chrono::seconds(5));
    // Both ways to fail end alike: the exception must not leave the loop, "stop" follows "start",
    // and the one message is the status text, with no READY=1.
    EXPECT_EQ(events.calls, (std::vector<std::string>{"start", "stop"}));
    EXPECT_EQ(systemd_.messages(),
              std::vector<std::string>{"STATUS=Start failed; see the journal"});
  }
}

// A signal raised in a run mode and the single entry that RecordingServiceEvents must hold
// afterwards.
struct SignalCase {
  RunMode mode;
  int signalNumber;
  std::string expected;
};

std::string ModeName(RunMode mode) {
  switch (mode) {
    case RunMode::kService:
      return "Service";
    case RunMode::kInteractive:
      return "Interactive";
    case RunMode::kDebug:
      return "Debug";
    case RunMode::kOneShot:
      return "OneShot";
  }
  return "Unknown";
}

void PrintTo(const SignalCase& c, std::ostream* out) {
  *out << ModeName(c.mode) << " mode, SIG" << sigabbrev_np(c.signalNumber);
}

// GoogleTest allows only letters, digits and underscores in a test's name, so this gives
// "Interactive_TERM" where PrintTo writes spaces and a comma.
std::string CaseName(const ::testing::TestParamInfo<SignalCase>& info) {
  return ModeName(info.param.mode) + "_" + sigabbrev_np(info.param.signalNumber);
}

class StopSignals : public ::testing::TestWithParam<SignalCase> {
 protected:
  // Runs the loop until the events have seen `count` calls, at most a few
  // seconds. The loop's own reading of a signal counts as a handler too, so one
  // handler is not enough.
  void RunUntilCalls(std::size_t count) {
    // 500 turns of at most 10 ms each make a limit of about 5 seconds; the count is looked at
    // before each turn, so the loop stops soon after the call arrives.
    for (int i = 0; i < 500 && events_.calls.size() < count; ++i) {
      io_.run_one_for(milliseconds(10));
    }
  }

  // Keeps the notifications of these tests from a real systemd. As the first member it takes
  // effect before control_ is built and is undone after control_ is gone.
  ScopedEnvironment noSystemd_{"NOTIFY_SOCKET", std::nullopt};
  asio::io_context io_;
  SystemdServiceControl control_{io_, SystemdSetup{}};
  RecordingServiceEvents events_;
};

TEST_P(StopSignals, EachSignalIsTheRequestOfItsMode) {
  const auto& c = GetParam();
  control_.WatchStopRequests(c.mode, events_);
  // The signal must be watched by now, as the default action of SIGTERM, SIGINT and SIGHUP ends
  // the process. The events see it only once the loop runs.
  std::raise(c.signalNumber);
  RunUntilCalls(1);
  // Runs whatever is still ready, so that a second event for the same signal would show up in the
  // comparison.
  io_.poll();
  EXPECT_EQ(events_.calls, std::vector<std::string>{c.expected});
  control_.Shutdown();
}

// A service stops on SIGTERM and SIGINT and reloads on SIGHUP. The interactive and debug modes
// turn all three into stop requests, and the number after "unload" is the StopReason passed on.
INSTANTIATE_TEST_SUITE_P(Modes, StopSignals,
                         ::testing::Values(SignalCase{RunMode::kService, SIGTERM, "stop"},
                                           SignalCase{RunMode::kService, SIGINT, "stop"},
                                           SignalCase{RunMode::kService, SIGHUP, "reload"},
                                           SignalCase{RunMode::kInteractive, SIGINT, "unload 0"},
                                           SignalCase{RunMode::kInteractive, SIGTERM, "unload 3"},
                                           SignalCase{RunMode::kInteractive, SIGHUP, "unload 2"},
                                           SignalCase{RunMode::kDebug, SIGINT, "unload 0"},
                                           SignalCase{RunMode::kDebug, SIGTERM, "unload 3"},
                                           SignalCase{RunMode::kDebug, SIGHUP, "unload 2"}),
                         CaseName);

// Shares the fixture with the parameterized tests but is used with TEST_F, so its tests have no
// parameter and must not call GetParam().
class Watching : public StopSignals {};

TEST_F(Watching, GoesOnListeningAfterARefusedRequest) {
  control_.WatchStopRequests(RunMode::kInteractive, events_);
  std::raise(SIGHUP);
  RunUntilCalls(1);
  // Raised only after the first SIGHUP has been handled, so its arrival shows that the watch was
  // renewed.
  std::raise(SIGHUP);
  RunUntilCalls(2);
  std::raise(SIGINT);
  RunUntilCalls(3);
  EXPECT_EQ(events_.calls, (std::vector<std::string>{"unload 2", "unload 2", "unload 0"}));
  control_.Shutdown();
}

TEST_F(Watching, ShutdownLetsTheLoopEndAndGivesTheSignalsBack) {
  control_.WatchStopRequests(RunMode::kService, events_);
  struct sigaction during {};
  sigaction(SIGTERM, nullptr, &during);
  // Shows that the watch took SIGTERM over; without this the later check for SIG_DFL would pass
  // even if nothing had been installed.
  EXPECT_NE(during.sa_handler, SIG_DFL);
  control_.Shutdown();
  io_.run_for(std::chrono::seconds(5));
  // A wait for signals that is still pending counts as work. The loop is stopped only if Shutdown
  // ended that wait; running into the time limit would leave it unstopped.
  EXPECT_TRUE(io_.stopped()) << "the loop still had work after the shutdown";
  struct sigaction after {};
  sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, SIG_DFL);
  EXPECT_TRUE(events_.calls.empty());
}

TEST_F(Watching, AReloadUnderSystemdSaysReloadingThenReady) {
  pbx::testing::TempFolder temp;
  pbx::testing::NotifyListener systemd(temp.Path());
  // Lies over noSystemd_ for this test; it goes first and removes the variable again, and
  // noSystemd_ then puts back what the process began with.
  ScopedEnvironment socket("NOTIFY_SOCKET", systemd.Path());
  control_.WatchStopRequests(RunMode::kService, events_);
  timespec before{};
  ::clock_gettime(CLOCK_MONOTONIC, &before);
  std::raise(SIGHUP);
  RunUntilCalls(1);
  EXPECT_EQ(events_.calls, std::vector<std::string>{"reload"});
  const auto messages = systemd.messages();
  // Two messages are needed because systemd waits for READY=1 after RELOADING=1 before it takes
  // the reload as finished.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1], "READY=1");
  // systemd takes a reload for its own SIGHUP's only when the stamp is no
  // earlier than the signal.
  const std::string prefix = "RELOADING=1\nMONOTONIC_USEC=";
  ASSERT_TRUE(messages[0].starts_with(prefix)) << messages[0];
  const auto stamp = std::stoull(messages[0].substr(prefix.size()));
  // The stamp is in microseconds, and only the whole seconds of the earlier time are compared:
  // 12.7 s gives a lower limit of 12000000.
  EXPECT_GE(stamp, static_cast<unsigned long long>(before.tv_sec) * 1000000u);
  control_.Shutdown();
}

TEST_F(Watching, AStopUnderSystemdSaysStoppingFirst) {
  pbx::testing::TempFolder temp;
  pbx::testing::NotifyListener systemd(temp.Path());
  ScopedEnvironment socket("NOTIFY_SOCKET", systemd.Path());
  control_.WatchStopRequests(RunMode::kService, events_);
  std::raise(SIGTERM);
  RunUntilCalls(1);
  EXPECT_EQ(events_.calls, std::vector<std::string>{"stop"});
  // Exactly one message: neither READY=1 nor a reload may accompany the stop.
  EXPECT_EQ(systemd.messages(), std::vector<std::string>{"STOPPING=1"});
  control_.Shutdown();
}

}  // namespace
}  // namespace pbx::platform::posix
