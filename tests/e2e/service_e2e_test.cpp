// The built program, run from a folder of its own, collecting from loopback
// sites 127.0.0.N.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/local/datagram_protocol.hpp>

#include "loopback_client.hpp"
#include "program_folder.hpp"

namespace pbx::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 10s;
constexpr auto kExitLimit = 10s;
// The exit status of a start that failed because of the settings (EX_CONFIG).
constexpr int kSettingsFailure = 78;

// The defaults give two TCP sites and one UDP site. `extra` goes in front of the [Sites] header,
// so it must end with a newline. Some tests search this text for "append_return=0" or
// "file_interval=0" and replace it; if either were missing here, find would return npos and
// replace would throw std::out_of_range.
std::string SettingsText(std::uint16_t port, const std::string& extra = "",
                         const std::string& sites = "1=127.0.0.2\n2=127.0.0.3\n3=127.0.0.4,udp\n") {
  return "[TCP Server Service]\nlocal_port=" + std::to_string(port) +
         "\nfile_interval=0\ndisconnect_interval=0\nappend_return=0\n" + extra + "[Sites]\n" +
         sites;
}

class ServiceEndToEnd : public ::testing::Test {
 protected:
  // ASSERT_TRUE needs a void function and returns from this helper alone, so after a failed start
  // the test body still runs on. `process` is assigned before the wait because StartedUp reads its
  // standard error.
  void StartDebug(const std::string& settings) {
    folder.WriteSettings(settings);
    process = folder.Start({"--debug"});
    ASSERT_TRUE(WaitUntil([&] { return StartedUp(); }, kStartLimit)) << process->Stderr();
  }
  // The start-up entry is written before the sockets, the listener comes next
  // and the UDP socket last.
  bool StartedUp() {
    // The log entry alone says nothing about the sockets. A datagram sent before the UDP socket is
    // bound would be lost, so all three conditions must hold before a test sends anything.
    return process->Stderr().find("Service attempted to start") != std::string::npos &&
           Listening(port) && UdpBound(port);
  }
  // Returns the exit status, or -1 if the process outlives the limit, so a caller that expects 0
  // fails in both cases. Because it waits for the exit, callers can compare the finished .dat
  // files directly afterwards without polling.
  int Stop(int signal = SIGTERM) {
    process->Signal(signal);
    const auto status = process->WaitForExit(kExitLimit);
    EXPECT_TRUE(status.has_value()) << "still running after the signal";
    return status.value_or(-1);
  }

  // One number serves both protocols: the program listens on it for TCP and binds it for UDP.
  std::uint16_t port = FreePort();
  ProgramFolder folder;
  // Null until a test starts the program. Declared after `folder`, so it is destroyed before the
  // folder it runs from.
  std::unique_ptr<ChildProcess> process;
};

TEST_F(ServiceEndToEnd, CollectsTcpAndUdpSitesIntoTheirOwnFilesAndFinalisesThemOnSigterm) {
  std::string settings = SettingsText(port);
  // 15 is the length of "append_return=0", so the replacement changes the value and leaves the
  // rest of the line alone.
  settings.replace(settings.find("append_return=0"), 15, "append_return=1");
  StartDebug(settings);
  {
    SiteClient site1("127.0.0.2", port);
    SiteClient site2("127.0.0.3", port);
    site1.Send("CALL,0001,ABC\r\n");
    site2.Send("CALL,0002,XYZ\r\n");
    SendDatagram("127.0.0.4", port, "UDP,0003,DEF\r\n");
    ASSERT_TRUE(WaitUntil(
        [&] {
          // "CALL,0001,ABC" with its line end is 15 bytes, and append_return=1 adds another
          // "\r\n", which makes 17. The datagram is one letter shorter: 14 and 2 make 16. Waiting
          // for the full sizes keeps the comparisons below from reading half-written files.
          return folder.SiteData(1, ".ip").size() == 17 && folder.SiteData(2, ".ip").size() == 17 &&
                 folder.SiteData(3, ".ip").size() == 16;
        },
        5s))
        << process->Stderr() << ::testing::PrintToString(folder.DataFiles());
    EXPECT_EQ(folder.SiteData(1, ".ip"), "call,0001,abc\r\n\r\n");
    EXPECT_EQ(folder.SiteData(2, ".ip"), "call,0002,xyz\r\n\r\n");
    EXPECT_EQ(folder.SiteData(3, ".ip"), "udp,0003,def\r\n\r\n");
  }
  EXPECT_EQ(Stop(SIGTERM), 0);
  // The stop moves the same bytes from the .ip name to the .dat name: nothing may remain under the
  // old extension, and the contents must be unchanged.
  EXPECT_EQ(folder.SiteData(1, ".ip"), "");
  EXPECT_EQ(folder.SiteData(1, ".dat"), "call,0001,abc\r\n\r\n");
  EXPECT_EQ(folder.SiteData(2, ".dat"), "call,0002,xyz\r\n\r\n");
  EXPECT_EQ(folder.SiteData(3, ".dat"), "udp,0003,def\r\n\r\n");
  // Looks at the whole data folder, so a leftover .ip file or a file of any other kind fails the
  // test as well.
  for (const auto& name : folder.DataFiles()) {
    EXPECT_TRUE(IsCaptureName(name, 1, ".dat") || IsCaptureName(name, 2, ".dat") ||
                IsCaptureName(name, 3, ".dat"))
        << name;
  }
  // This is the text the program logs for SIGTERM, although it speaks of Windows; the test holds
  // it to the exact wording.
  EXPECT_NE(process->Stderr().find("Windows Task Manager is closing the application."),
            std::string::npos);
}

TEST_F(ServiceEndToEnd, LeftoversAreFinalisedAtStartBeforeListening) {
  std::filesystem::create_directory(folder.Data());
  // Both .ip names have the capture form, for example site 1, the 14 digits 20140116093015 and the
  // five digits 00000. The one with data must become a .dat file, the empty one must disappear,
  // and notes.txt, which is no capture, must stay.
  WriteFile(folder.Data() / "1_2014011609301500000.ip", "old,data\r\n");
  WriteFile(folder.Data() / "2_2014011609301500001.ip", "");
  WriteFile(folder.Data() / "notes.txt", "keep");
  StartDebug(SettingsText(port));
  // Compared once, without waiting: StartDebug has returned because the port is open, so the
  // leftovers must already be dealt with by then.
  EXPECT_EQ(folder.DataFiles(),
            (std::vector<std::string>{"1_2014011609301500000.dat", "notes.txt"}));
  EXPECT_EQ(Stop(), 0);
}

TEST_F(ServiceEndToEnd, WithoutASettingsFileTheStartFailsAndNothingListens) {
  // Started directly and not through StartDebug, which would wait for sockets that a failed start
  // never opens.
  process = folder.Start({"--debug"});
  const auto status = process->WaitForExit(kExitLimit);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, kSettingsFailure);
  const std::string log = process->Stderr();
  EXPECT_NE(log.find("INI file not found: " + folder.Settings().string()), std::string::npos)
      << log;
  EXPECT_NE(log.find("Procedure: oSVC_Start"), std::string::npos) << log;
  // The next three checks place the failure early: before the start-up entry, before any renaming
  // of leftovers and before the data folder is made.
  EXPECT_EQ(log.find("Service attempted to start"), std::string::npos) << log;
  EXPECT_EQ(log.find("RenameFiles"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(folder.Data()));
  EXPECT_FALSE(Listening(port));
}

struct StartFailure {
  const char* name;
  // The lines of the [Sites] section, or one of two words that the test body turns into another
  // kind of file: "none" and "devzero".
  std::string sites;
  std::string expected;  // with {path} for the settings file
};

class StartFailures : public ServiceEndToEnd, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(StartFailures, AreReportedUnderTheStartAndEndTheProcess) {
  std::string settings = SettingsText(port, "", GetParam().sites);
  // Passing empty site lines would still leave the [Sites] header in the text, so this case writes
  // a file without the section.
  if (GetParam().sites == "none") {
    settings = "[TCP Server Service]\nlocal_port=" + std::to_string(port) + "\n";
  }
  if (GetParam().sites == "devzero") {
    // /dev/zero never comes to an end, so a program that read the settings until end of file would
    // hang here. The exit limit below turns such a hang into a failure.
    std::filesystem::create_symlink("/dev/zero", folder.Settings());
  } else {
    folder.WriteSettings(settings);
  }
  process = folder.Start({"--debug"});
  const auto status = process->WaitForExit(kExitLimit);
  ASSERT_TRUE(status.has_value()) << "the start did not fail";
  EXPECT_EQ(*status, kSettingsFailure);
  std::string expected = GetParam().expected;
  // The cases are built before any fixture has a folder, so they can't know the path; it is filled
  // in here. 6 is the length of "{path}", and only its first occurrence is replaced.
  if (auto at = expected.find("{path}"); at != std::string::npos) {
    expected.replace(at, 6, folder.Settings().string());
  }
  const std::string log = process->Stderr();
  EXPECT_NE(log.find(expected), std::string::npos) << log;
  EXPECT_NE(log.find("Procedure: oSVC_Start"), std::string::npos) << log;
  EXPECT_EQ(log.find("Service attempted to start"), std::string::npos) << log;
  EXPECT_EQ(log.find("RenameFiles"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(folder.Data()));
}

// Both duplicate cases give site 7 the address of site 5, once within one section and once in a
// second [Sites] section, and expect the same message. Sections of the same name therefore count
// as one, and a TCP site and a UDP site can't share an address. The case names become part of the
// test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Settings, StartFailures,
    ::testing::Values(
        StartFailure{"NoSitesSection", "none", "Can't find [Sites] section in config file: {path}"},
        StartFailure{"DuplicateAddress", "5=127.0.0.2\n7=127.0.0.2,udp\n",
                     "Duplicate IP: 127.0.0.2 for site 7 and 5"},
        StartFailure{"DuplicateAcrossTwoSitesSections", "5=127.0.0.2\n[Sites]\n7=127.0.0.2,udp\n",
                     "Duplicate IP: 127.0.0.2 for site 7 and 5"},
        StartFailure{"ALinkToDevZero", "devzero",
                     "Can't read INI file: {path}: not a regular file but a "
                     "character device"}),
    [](const auto& info) { return std::string(info.param.name); });

class PortZero : public ServiceEndToEnd, public ::testing::WithParamInterface<const char*> {};

// Port 0 would have the system give the listener and the UDP socket two
// different random ports that no exchange knows; the start must fail instead.
TEST_P(PortZero, FailsTheStartNamingTheValueAndNothingListens) {
  const std::string value = GetParam();
  folder.WriteSettings("[TCP Server Service]\nlocal_port=" + value +
                       "\n[Sites]\n1=127.0.0.2\n3=127.0.0.4,udp\n");
  process = folder.Start({"--debug"});
  const auto status = process->WaitForExit(kExitLimit);
  ASSERT_TRUE(status.has_value()) << "still running: " << process->Stderr();
  EXPECT_EQ(*status, kSettingsFailure);
  const std::string log = process->Stderr();
  // The message quotes the value as written, so the empty case expects ''. An empty value and a
  // word are refused with the same range text as 0.
  EXPECT_NE(log.find("Invalid local_port: '" + value + "' (the port must lie within 1 to 65535)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Procedure: oSVC_Start"), std::string::npos) << log;
  EXPECT_EQ(log.find("Service attempted to start"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(folder.Data()));
}

INSTANTIATE_TEST_SUITE_P(Values, PortZero, ::testing::Values("0", "", "none"),
                         [](const auto& info) {
                           // A generated test name needs a visible part for the empty value: ""
                           // gives Empty, "0" gives Text_0 and "none" gives Text_none.
                           const std::string value = info.param;
                           return value.empty() ? std::string("Empty") : "Text_" + value;
                         });

TEST_F(ServiceEndToEnd, AUtf16SettingsFileWithCrLineEndsStartsTheService) {
  const std::string text = SettingsText(port);
  // FF FE is the byte order mark of little-endian UTF-16. Each character then becomes its own byte
  // followed by a zero byte, which is correct only because the settings text is plain ASCII. A
  // newline becomes a lone carriage return, so "\n" is written as 0D 00.
  std::string utf16 = "\xFF\xFE";
  for (const char c : text) {
    utf16 += c == '\n' ? '\r' : c;
    utf16 += '\0';
  }
  StartDebug(utf16);
  // With append_return=0 and no line end in the datagram, its eight bytes are stored in lower case
  // with nothing added.
  SendDatagram("127.0.0.4", port, "UTF16,OK");
  EXPECT_TRUE(WaitUntil([&] { return folder.SiteData(3, ".ip") == "utf16,ok"; }, 5s))
      << process->Stderr();
  EXPECT_EQ(Stop(), 0);
}

TEST_F(ServiceEndToEnd, AHeldPortFailsTheStartAfterTheStartUpEntry) {
  asio::io_context io;
  // The constructor binds and listens at once, so the port is taken before the program starts.
  // `holder` must live until the process has ended, or the port would come free during the start.
  asio::ip::tcp::acceptor holder(io, asio::ip::tcp::endpoint(asio::ip::address_v4::any(), port));
  folder.WriteSettings(SettingsText(port));
  process = folder.Start({"--debug"});
  const auto status = process->WaitForExit(kExitLimit);
  ASSERT_TRUE(status.has_value());
  // Not a fault of the settings: the port may come free, so a restart may help.
  EXPECT_EQ(*status, 1);
  const std::string log = process->Stderr();
  const auto startUp = log.find("Service attempted to start");
  const auto error = log.find("Procedure: oSVC_Start");
  ASSERT_NE(startUp, std::string::npos) << log;
  ASSERT_NE(error, std::string::npos) << log;
  // Here the settings are good and only the listening fails, so the start-up entry must be in the
  // log, ahead of the error. A start that fails on its settings never writes that entry.
  EXPECT_LT(startUp, error);
}

TEST_F(ServiceEndToEnd, TheStartUpEntryNamesTheVersionAndTheSettingsFile) {
  StartDebug(SettingsText(port));
  const std::string log = process->Stderr();
  // The version is written out here and in the two tests of --version, so a change of version has
  // to be made in all three.
  EXPECT_NE(log.find("Service attempted to start with the following settings:Version:1.2.1"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("INI File: " + folder.Settings().string()), std::string::npos) << log;
  EXPECT_EQ(Stop(), 0);
}

TEST_F(ServiceEndToEnd, AnInvalidArgumentEndsWithAnErrorEntry) {
  // There is no settings file in the folder either, yet the entry expected is about the argument,
  // reported under Load and not under oSVC_Start.
  process = folder.Start({"--install", "now"});
  const auto status = process->WaitForExit(kExitLimit);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  const std::string log = process->Stderr();
  EXPECT_NE(log.find("Invalid command-line argument"), std::string::npos) << log;
  EXPECT_NE(log.find("Procedure: Load"), std::string::npos) << log;
  EXPECT_NE(log.find("Unload method invoked from code."), std::string::npos) << log;
  EXPECT_EQ(log.find("RenameFiles"), std::string::npos) << log;
}

// Standard error is where the events go when no journal takes them: an empty
// one means no entry was written.
TEST_F(ServiceEndToEnd, HelpAndVersionPrintToStandardOutputAndEndWithoutEntries) {
  // " --HELP " must work like "--help": blanks around a switch and the case of its letters don't
  // matter. No settings file is written, so none of these runs may depend on one.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--help"}, "Usage: pbxcollector [SWITCH]\n"},
      {{" --HELP "}, "Usage: pbxcollector [SWITCH]\n"},
      {{"--version"}, "pbxcollector 1.2.1 (commit "},
  };
  for (const auto& [args, start] : cases) {
    auto run = folder.Start(args);
    const auto status = run->WaitForExit(kExitLimit);
    ASSERT_TRUE(status.has_value()) << args[0];
    EXPECT_EQ(*status, 0) << args[0];
    // rfind with position 0 can match only at the very beginning, so this asks whether the output
    // starts with the expected text.
    EXPECT_EQ(run->Stdout().rfind(start, 0), 0u) << args[0] << ": " << run->Stdout();
    EXPECT_EQ(run->Stderr(), "") << args[0];
  }
  EXPECT_FALSE(std::filesystem::exists(folder.Data())) << "no folder is made";
}

TEST_F(ServiceEndToEnd, HelpListsTheProgramsOwnSettingsFile) {
  auto run = folder.Start({"--help"});
  ASSERT_EQ(run->WaitForExit(kExitLimit), 0);
  // The full path is expected even though no file exists there: it is derived from where the
  // program copy lies.
  EXPECT_NE(run->Stdout().find("Settings file: " + folder.Settings().string() + "\n"),
            std::string::npos)
      << run->Stdout();
}

TEST_F(ServiceEndToEnd, VersionAnswersWhileTheServiceRunsAndLeavesItsFilesAlone) {
  StartDebug(SettingsText(port));
  // A connected site, not a datagram, so that a loaded machine cannot lose
  // the record that opens the file.
  SiteClient site("127.0.0.2", port);
  site.Send("call one\r\n");
  // The .ip file must be there before the second run. A run that finalised leftovers, as a start
  // does, would then rename it and show up as a .dat file below.
  ASSERT_TRUE(WaitUntil([&] { return !folder.SiteData(1, ".ip").empty(); }, kStartLimit))
      << process->Stderr();
  auto run = folder.Start({"--version"});
  ASSERT_EQ(run->WaitForExit(kExitLimit), 0);
  EXPECT_EQ(run->Stdout().rfind("pbxcollector 1.2.1 (commit ", 0), 0u) << run->Stdout();
  EXPECT_EQ(run->Stderr(), "");
  EXPECT_EQ(folder.SiteData(1, ".dat"), "") << "the running service's file was not renamed";
  EXPECT_TRUE(process->Running());
  EXPECT_EQ(Stop(), 0);
}

TEST_F(ServiceEndToEnd, ASecondInstanceInTheSameFolderIsRefused) {
  StartDebug(SettingsText(port));
  auto second = folder.Start({"--debug"});
  const auto status = second->WaitForExit(kExitLimit);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  // The second run has the same settings and so the same port. Its exit status alone would not
  // tell this refusal from a failure to listen, but the text does.
  EXPECT_NE(second->Stderr().find("Service already running"), std::string::npos)
      << second->Stderr();
  // It never had a data folder of its own to finalise.
  EXPECT_EQ(second->Stderr().find("RenameFiles"), std::string::npos) << second->Stderr();
  EXPECT_TRUE(process->Running());
  EXPECT_EQ(Stop(), 0);
}

TEST_F(ServiceEndToEnd, SighupIsLoggedAndRefused) {
  StartDebug(SettingsText(port));
  process->Signal(SIGHUP);
  ASSERT_TRUE(WaitUntil(
      [&] {
        return process->Stderr().find("Current Windows session ending.") != std::string::npos;
      },
      5s));
  EXPECT_TRUE(process->Running());
  // By default SIGHUP ends a process. Besides still running, the program must still collect, which
  // a fresh datagram proves.
  SendDatagram("127.0.0.4", port, "STILL,HERE");
  EXPECT_TRUE(WaitUntil([&] { return folder.SiteData(3, ".ip") == "still,here"; }, 5s));
  EXPECT_EQ(Stop(), 0);
}

TEST_F(ServiceEndToEnd, TheRotationTimerFinalisesFilesWhileDataFlows) {
  std::string settings = SettingsText(port);
  settings.replace(settings.find("file_interval=0"), 15, "file_interval=1");
  StartDebug(settings);
  SiteClient site("127.0.0.2", port);
  std::string sent;
  int dats = 0;
  // Sends a line about every 30 ms until two finished files exist. The 200 rounds bound the loop
  // at roughly six seconds of sleeping if no rotation comes.
  for (int i = 0; i < 200 && dats < 2; ++i) {
    const std::string line = "line," + std::to_string(i) + "\r\n";
    site.Send(line);
    sent += line;
    std::this_thread::sleep_for(30ms);
    // Counted afresh from the folder in each round, not added to the previous count.
    dats = 0;
    for (const auto& name : folder.DataFiles())
      dats += IsCaptureName(name, 1, ".dat");
  }
  EXPECT_GE(dats, 2) << "rotations every other second should finish files";
  site.Close();
  EXPECT_EQ(Stop(), 0);
  // The finished files joined in name order must equal everything sent, so no line may be lost,
  // doubled or put out of order where one file ends and the next begins. The lines are already in
  // lower case, so they compare unchanged.
  EXPECT_EQ(folder.SiteData(1, ".dat"), sent);
}

// The service manager's side of a start: a datagram socket the test binds and
// hands to the program as NOTIFY_SOCKET, as systemd does for a notify unit.
class NotifySocket {
 public:
  // Opening the socket on an endpoint also binds it, which creates the socket file. A test must
  // therefore construct this before it starts the program, or the first messages would find no
  // receiver.
  explicit NotifySocket(const std::filesystem::path& path)
      : path_(path), socket_(io_, asio::local::datagram_protocol::endpoint(path.string())) {}
  std::string Env() const { return "NOTIFY_SOCKET=" + path_.string(); }
  // The messages received until `enough` holds for what has come, or `limit`
  // has passed, each followed by a newline.
  template <typename Enough>
  std::string ReceivedUntil(Enough enough, std::chrono::milliseconds limit) {
    // Unlike Received, this collects into `received_`, which is kept between calls. `enough`
    // therefore judges everything collected by earlier calls too, and may hold before anything new
    // is read.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!enough(received_) && std::chrono::steady_clock::now() < deadline) {
      // receive would block on an empty socket and overrun the deadline, so it is called only when
      // data is waiting. Each call takes one datagram, of which at most 4096 bytes are kept; the
      // newline added marks where a message ends.
      if (socket_.available() > 0) {
        std::array<char, 4096> buffer;
        const auto n = socket_.receive(asio::buffer(buffer));
        received_.append(buffer.data(), n).append("\n");
        continue;
      }
      SleepBriefly();
    }
    return received_;
  }
  // The messages received within `limit`, joined by newlines.
  std::string Received(std::chrono::milliseconds limit) {
    // Messages taken here go only into this local text, so a later ReceivedUntil doesn't see them.
    std::string all;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (socket_.available() > 0) {
        std::array<char, 4096> buffer;
        const auto n = socket_.receive(asio::buffer(buffer));
        all.append(buffer.data(), n).append("\n");
        continue;
      }
      // Checked only when nothing is waiting, so messages queued along with READY=1 are still
      // returned. Without READY=1 the call lasts the whole `limit`.
      if (all.find("READY=1") != std::string::npos)
        break;
      SleepBriefly();
    }
    return all;
  }

 private:
  std::filesystem::path path_;
  // Must be declared before `socket_`, which is constructed from it and must be destroyed first.
  asio::io_context io_;
  asio::local::datagram_protocol::socket socket_;
  std::string received_;
};

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa". The messages counted here can't overlap themselves.
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

TEST_F(ServiceEndToEnd, ServiceModeTellsTheManagerItIsReadyAndStopsOnSigterm) {
  folder.WriteSettings(SettingsText(port));
  NotifySocket manager(folder.Path() / "notify.sock");
  process = folder.Start({}, {manager.Env()});
  EXPECT_NE(manager.Received(kStartLimit).find("READY=1"), std::string::npos) << process->Stderr();
  // READY=1 is not taken as proof that the UDP socket is bound; the datagram below would be lost
  // if it were sent too early.
  ASSERT_TRUE(WaitUntil([&] { return StartedUp(); }, kStartLimit)) << process->Stderr();
  SendDatagram("127.0.0.4", port, "SERVICE,MODE");
  ASSERT_TRUE(WaitUntil([&] { return folder.SiteData(3, ".ip") == "service,mode"; }, 5s));
  EXPECT_EQ(Stop(SIGTERM), 0);
  EXPECT_EQ(folder.SiteData(3, ".dat"), "service,mode");
  EXPECT_NE(process->Stderr().find("Unload method invoked from code."), std::string::npos);
}

// Under a manager that watches (WatchdogSec= sets WATCHDOG_USEC), the loop
// says it is alive again and again, and the status line follows the sites.
TEST_F(ServiceEndToEnd, ServiceModeFeedsTheWatchdogAndShowsTheSitesInItsStatus) {
  folder.WriteSettings(SettingsText(port));
  NotifySocket manager(folder.Path() / "notify.sock");
  process = folder.Start({}, {manager.Env(), "WATCHDOG_USEC=400000"});
  // Three sites are configured but only two use TCP, hence "0 of 2" while nobody is connected.
  const std::string idle = "STATUS=3 sites: 0 of 2 TCP connected, 0 silent\n";
  std::string told = manager.ReceivedUntil(
      [&](const std::string& all) {
        // The three conditions may come true in any order, as the whole text received so far is
        // searched each time.
        return all.find("READY=1") != std::string::npos && Count(all, "WATCHDOG=1\n") >= 3 &&
               all.find(idle) != std::string::npos;
      },
      kStartLimit);
  EXPECT_NE(told.find("READY=1"), std::string::npos) << told << process->Stderr();
  EXPECT_GE(Count(told, "WATCHDOG=1\n"), 3u) << told;
  EXPECT_NE(told.find(idle), std::string::npos) << told;
  ASSERT_TRUE(WaitUntil([&] { return StartedUp(); }, kStartLimit)) << process->Stderr();
  const std::string connected = "STATUS=3 sites: 1 of 2 TCP connected, 0 silent\n";
  {
    // Stays connected to the end of the block, because a disconnect would change the status text
    // while its repetitions are being counted.
    SiteClient site("127.0.0.2", port);
    site.Send("CALL,WATCHED\r\n");
    told = manager.ReceivedUntil(
        [&](const std::string& all) { return all.find(connected) != std::string::npos; }, 10s);
    EXPECT_NE(told.find(connected), std::string::npos) << told;
    // Told once, not at every tick: the text has not changed since.
    const std::size_t watchdogs = Count(told, "WATCHDOG=1\n");
    // Waits for six more watchdog messages, for example from 5 to 11, to give a repeated status
    // time to appear. The count below covers the whole history, so it must still be 1.
    told = manager.ReceivedUntil(
        [&](const std::string& all) { return Count(all, "WATCHDOG=1\n") >= watchdogs + 6; }, 10s);
    EXPECT_EQ(Count(told, connected), 1u) << told;
  }
  EXPECT_EQ(Stop(SIGTERM), 0);
}

// Without WATCHDOG_USEC nothing watches: no WATCHDOG=1, no sites' status.
TEST_F(ServiceEndToEnd, ServiceModeWithoutAWatchdogSendsNoWatchdogWord) {
  folder.WriteSettings(SettingsText(port));
  NotifySocket manager(folder.Path() / "notify.sock");
  process = folder.Start({}, {manager.Env()});
  ASSERT_NE(manager.Received(kStartLimit).find("READY=1"), std::string::npos) << process->Stderr();
  ASSERT_TRUE(WaitUntil([&] { return StartedUp(); }, kStartLimit)) << process->Stderr();
  // Long enough for several 1000 ms ticks, each of which would tell a status.
  const std::string told = manager.ReceivedUntil([](const std::string&) { return false; }, 2500ms);
  EXPECT_EQ(told.find("WATCHDOG=1"), std::string::npos) << told;
  EXPECT_EQ(told.find("STATUS="), std::string::npos) << told;
  EXPECT_EQ(Stop(SIGTERM), 0);
}

// What systemd sees of a bad settings file: the start fails and the process
// ends with 78, which the unit's RestartPreventExitStatus keeps from restarting.
TEST_F(ServiceEndToEnd, ServiceModeWithBadSettingsEndsWith78) {
  folder.WriteSettings("[TCP Server Service]\nlocal_port=\n[Sites]\n1=127.0.0.2\n");
  NotifySocket manager(folder.Path() / "notify.sock");
  process = folder.Start({}, {manager.Env()});
  const auto status = process->WaitForExit(kExitLimit);
  ASSERT_TRUE(status.has_value()) << process->Stderr();
  EXPECT_EQ(*status, kSettingsFailure);
  // Read after the process has ended: datagrams it sent stay queued in the test's socket. As
  // READY=1 must not come, this takes the full second.
  const std::string told = manager.Received(1s);
  EXPECT_EQ(told.find("READY=1"), std::string::npos) << told;
  EXPECT_NE(told.find("STATUS=Start failed"), std::string::npos) << told;
  EXPECT_NE(process->Stderr().find("Invalid local_port: ''"), std::string::npos)
      << process->Stderr();
}

TEST_F(ServiceEndToEnd, ServiceModeNotStartedByTheManagerEnds) {
  folder.WriteSettings(SettingsText(port));
  // Neither --debug nor NOTIFY_SOCKET is given. The settings are good, so the nonzero status and
  // the missing start-up entry come from the way the program was started.
  process = folder.Start({});
  const auto status = process->WaitForExit(kExitLimit);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  const std::string log = process->Stderr();
  EXPECT_NE(log.find("Unload method invoked from code."), std::string::npos) << log;
  EXPECT_EQ(log.find("Service attempted to start"), std::string::npos) << log;
  EXPECT_EQ(log.find("RenameFiles"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(folder.Data()));
}

}  // namespace
}  // namespace pbx::testing
