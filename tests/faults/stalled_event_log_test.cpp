// The event log's own stream in the way: standard error on a pipe nobody
// reads, and the standard descriptors closed at launch. Neither may hold the
// collector or put an entry anywhere but the event log.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collector_fixture.hpp"
#include "loopback_client.hpp"
#include "platform/posix/owned_fd.hpp"
#include "raw_connection.hpp"
#include "site_files.hpp"
#include "support/call_records.hpp"
#include "support/same_bytes.hpp"
#include "support/site_addresses.hpp"
#include "support/temp_folder.hpp"

namespace pbx::testing {
namespace {

using namespace std::chrono_literals;
using platform::posix::OwnedFd;

constexpr int kSite = 1;
constexpr int kRecords = 200;
constexpr auto kStartLimit = 10s;
constexpr auto kLandLimit = 10s;
// For the collector to take thousands of connections under a sanitizer.
constexpr auto kTakenLimit = 120s;
// A stop that waits for nobody: far below what a blocked stop would take, far
// above the collector's own bounded last attempt at its queue.
constexpr auto kStopLimit = 5s;

// A second site that only connects and closes: each cycle is two entries
// ("Connection Request from" and "connection closed."), which no limit holds
// back, so its cycles can fill any stream.
constexpr int kChurnSite = 2;
constexpr int kCyclesPerRound = 2500;

std::string Settings(std::uint16_t port) {
  return "[TCP Server Service]\nfile_interval=0\ndisconnect_interval=0\nlocal_port=" +
         std::to_string(port) + "\nappend_return=0\nmax_count=0\nstatus_interval=1\n[Sites]\n" +
         TcpSites(kSite, kChurnSite);
}

// Some hundreds of kilobytes of entries per round: connect-and-close cycles of
// the churn site.
void ProvokeEntries(std::uint16_t port, int rounds = 1) {
  for (int cycle = 0; cycle < rounds * kCyclesPerRound; ++cycle) {
    RawConnection churn(SiteAddress(kChurnSite), port);
    churn.Close();
  }
}

std::string Records(int first, int count) {
  std::string records;
  for (int i = first; i < first + count; ++i)
    records += CallRecord(kSite, i);
  return records;
}

using Clock = std::chrono::steady_clock;

constexpr std::string_view kDroppedReport =
    " event entries were dropped because standard error was not being read.";

// Reads `fd` until what came holds `text` or `limit` passes.
std::string ReadUntil(int fd, std::string_view text, std::chrono::milliseconds limit) {
  std::string got;
  const auto deadline = Clock::now() + limit;
  while (got.find(text) == std::string::npos && Clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 100) != 1)
      continue;
    char buffer[65536];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0)
      break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

class StalledEventLog : public ::testing::Test {
 protected:
  StalledEventLog() { IgnoreBrokenPipes(); }

  // The churn site's ended connections as the status file counts them; 0
  // before the first write.
  long long ChurnConnectionsEnded() const {
    std::ifstream status(folder.Path() / "pbxcollector.prom");
    const std::string family =
        "pbxcollector_site_connections_ended_total{site=\"" + std::to_string(kChurnSite) + "\"";
    long long ended = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind(family, 0) == 0)
        ended += std::atoll(line.substr(line.rfind(' ') + 1).c_str());
    }
    return ended;
  }

  // Starts the collector in debug mode with `streams`; a fatal failure unless
  // it listens and its UDP socket is bound within kStartLimit.
  void Start(StandardStreams streams) {
    folder.WriteSettings(Settings(port));
    process = folder.Start({"--debug"}, {}, streams);
    const bool started = WaitUntil(
        [&] { return !process->Running() || (Listening(port) && UdpBound(port)); }, kStartLimit);
    ASSERT_TRUE(started && process->Running()) << "the collector did not start";
  }

  // Starts the collector as Start does, with its standard error on a pipe that
  // only the test reads, through `errorReader`.
  void StartWithErrorsOnPipe() {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    errorReader = OwnedFd(ends[0]);
    OwnedFd writer(ends[1]);
    ASSERT_NO_FATAL_FAILURE(Start({.stderrFd = writer.Get()}));
  }

  // Sends `records` from the site and waits for them to land whole.
  ::testing::AssertionResult Lands(const std::string& records) {
    RawConnection site(SiteAddress(kSite), port);
    if (site.Send(records) != records.size())
      return ::testing::AssertionFailure() << "the collector did not take the site's records";
    const std::string expected = Cleaned(records);
    const bool landed =
        WaitUntil([&] { return SiteBytes(folder.Data(), kSite) >= expected.size(); }, kLandLimit);
    const std::string stream = JoinInWritingOrder(SiteFiles(folder.Data(), kSite), expected).joined;
    if (!landed)
      return ::testing::AssertionFailure() << SiteBytes(folder.Data(), kSite) << " of "
                                           << expected.size() << " bytes landed within the limit";
    return SameBytes(expected, stream);
  }

  std::uint16_t port = FreePort();
  ProgramFolder folder;
  std::unique_ptr<ChildProcess> process;
  OwnedFd errorReader;
};

TEST_F(StalledEventLog, AnErrorStreamNobodyReadsHoldsNeitherTheDataNorTheStop) {
  ASSERT_NO_FATAL_FAILURE(StartWithErrorsOnPipe());

  ProvokeEntries(port);
  EXPECT_TRUE(Lands(Records(0, kRecords))) << "with the event log's reader stalled";

  const auto stopped = Clock::now();
  process->Signal(SIGTERM);
  EXPECT_EQ(process->WaitForExit(kStopLimit), std::optional<int>(0))
      << "the stop waited for the event log's reader";
  std::printf(
      "[ figures  ] stop with the event log's reader stalled: %lld ms\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped).count()));
}

TEST_F(StalledEventLog, AnErrorStreamReadAgainSaysHowManyEntriesItLost) {
  ASSERT_NO_FATAL_FAILURE(StartWithErrorsOnPipe());

  // More than the pipe and the collector's queue hold together, all of it
  // taken by the collector before anyone reads: on a slow machine the
  // connections wait in the listener's queue a while.
  const int cycles = 3 * kCyclesPerRound;
  ProvokeEntries(port, 3);
  EXPECT_TRUE(WaitUntil([&] { return ChurnConnectionsEnded() >= cycles; }, kTakenLimit))
      << ChurnConnectionsEnded() << " of " << cycles << " connections ended";
  const std::string log = ReadUntil(errorReader.Get(), kDroppedReport, kLandLimit);
  EXPECT_NE(log.find(kDroppedReport), std::string::npos)
      << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
  EXPECT_TRUE(Lands(Records(0, kRecords)));
  process->Signal(SIGTERM);
  EXPECT_EQ(process->WaitForExit(kStopLimit), std::optional<int>(0));
}

// Connects from the site's address and sends `records`; the connection stays
// open so that anything written to it can be seen.
OwnedFd SiteConnection(std::uint16_t port, const std::string& records) {
  OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, SiteAddress(kSite).c_str(), &address.sin_addr);
  ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::send(fd.Get(), records.data(), records.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(records.size())) {
    return OwnedFd();
  }
  return fd;
}

// The files under the program folder, the program aside, that hold text of an
// event entry.
std::vector<std::string> FilesWithEntries(const ProgramFolder& folder) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.Path())) {
    if (!entry.is_regular_file() || entry.path() == folder.Program())
      continue;
    const std::string text = ReadFile(entry.path());
    if (text.find("Unknown IP") != std::string::npos ||
        text.find("Connection Request") != std::string::npos ||
        text.find("Service attempted") != std::string::npos) {
      found.push_back(entry.path().filename().string());
    }
  }
  return found;
}

// What arrives on `fd` within `wait`.
std::string Received(int fd, std::chrono::milliseconds wait) {
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(wait.count())) != 1)
    return "";
  char buffer[4096];
  const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : "";
}

TEST_F(StalledEventLog, ClosedStandardDescriptorsAtLaunchPutNoEntryIntoAFileOrASocket) {
  ASSERT_NO_FATAL_FAILURE(Start({.closed = true}));
  // Whatever the collector opened would otherwise have taken the lowest
  // numbers, and received the entries.
  for (int fd = 0; fd <= 2; ++fd) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(
        "/proc/" + std::to_string(process->Pid()) + "/fd/" + std::to_string(fd), error);
    EXPECT_EQ(target, "/dev/null") << "descriptor " << fd;
  }
  const std::string records = Records(0, kRecords);
  OwnedFd site = SiteConnection(port, records);
  ASSERT_TRUE(site.Valid());
  ProvokeEntries(port);
  const std::string expected = Cleaned(records);
  ASSERT_TRUE(
      WaitUntil([&] { return SiteBytes(folder.Data(), kSite) >= expected.size(); }, kLandLimit));
  EXPECT_EQ(Received(site.Get(), 500ms), "") << "an entry went to the site's connection";

  process->Signal(SIGTERM);
  EXPECT_EQ(process->WaitForExit(kStopLimit), std::optional<int>(0));
  EXPECT_TRUE(
      SameBytes(expected, JoinInWritingOrder(SiteFiles(folder.Data(), kSite), expected).joined))
      << "an entry went into the site's file";
  EXPECT_EQ(FilesWithEntries(folder), std::vector<std::string>{});
}

}  // namespace
}  // namespace pbx::testing
