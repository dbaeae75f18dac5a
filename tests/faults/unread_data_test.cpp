// The collector itself closes a site connection that still holds data: a site
// that connects anew, the periodic disconnect, the stop. Whatever the
// collector's system accepted from the exchange before that lands in the
// site's files, in order, and the exchange sees an orderly close.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "call_records.hpp"
#include "collector_fixture.hpp"
#include "raw_connection.hpp"
#include "site_files.hpp"

namespace pbx::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kSite = 1;
constexpr auto kLandLimit = 20s;

std::string Records(int site, std::int64_t first, std::int64_t count) {
  std::string lines;
  for (std::int64_t i = first; i < first + count; ++i)
    lines += CallRecord(site, i);
  return lines;
}

std::size_t LineCount(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

struct ReconnectCase {
  const char* name;
  bool closeEach;
};
void PrintTo(const ReconnectCase& c, std::ostream* os) {
  *os << c.name;
}

class ConnectPerRecord : public CollectorFixture,
                         public ::testing::WithParamInterface<ReconnectCase> {};

// An exchange that opens a connection per record while the collector stands
// still: the requests queue up, each with its record behind it, and are taken
// back to back once it runs again.
TEST_P(ConnectPerRecord, WhileTheCollectorIsStoppedEveryRecordLandsInOrder) {
  constexpr int kCycles = 200;
  ASSERT_NO_FATAL_FAILURE(Start({.sites = TcpSites(kSite, kSite)}));
  process->Signal(SIGSTOP);
  std::vector<RawConnection> leftOpen;
  std::string sent;
  for (int i = 0; i < kCycles; ++i) {
    RawConnection connection(SiteAddress(kSite), port);
    const std::string record = CallRecord(kSite, i);
    ASSERT_EQ(connection.Send(record), record.size());
    sent += record;
    if (!GetParam().closeEach)
      leftOpen.push_back(std::move(connection));
  }
  process->Signal(SIGCONT);

  const std::string expected = Cleaned(sent);
  EXPECT_TRUE(WaitForSite(kSite, expected, kLandLimit))
      << SameBytes(expected, SiteStream(kSite, expected));
  const std::size_t landed = LineCount(SiteStream(kSite, expected));
  const std::string log = Log();
  EXPECT_EQ(Count(log, "Connection Request from :" + SiteAddress(kSite) + ":"),
            std::size_t(kCycles));
  EXPECT_EQ(Terminate(), 0) << Errors(log);
  Figures(GetParam().name, {{"records_sent", kCycles}, {"records_landed", double(landed)}});
}

INSTANTIATE_TEST_SUITE_P(Exchanges, ConnectPerRecord,
                         ::testing::Values(ReconnectCase{"ClosesEachConnection", true},
                                           ReconnectCase{"LeavesEachConnectionOpen", false}),
                         [](const auto& info) { return std::string(info.param.name); });

using StopDuringStall = CollectorFixture;

// The sites sent more while the collector stood still; the stop comes before it
// runs again. Everything the collector's system took is in the finished files,
// and no exchange sees a reset.
TEST_F(StopDuringStall, EveryAcceptedByteIsInTheFinishedFilesAndEachSiteSeesAnOrderlyClose) {
  constexpr int kSites = 10;
  // Within what a connection's receive buffer holds while nobody reads it.
  constexpr std::int64_t kRecordsInStall = 300;
  ASSERT_NO_FATAL_FAILURE(Start({.sites = TcpSites(1, kSites)}));
  std::vector<RawConnection> connections;
  std::vector<std::string> sent(kSites + 1);
  for (int site = 1; site <= kSites; ++site) {
    connections.emplace_back(SiteAddress(site), port);
    sent[site] = Records(site, 0, 50);
    ASSERT_EQ(connections.back().Send(sent[site]), sent[site].size());
  }
  for (int site = 1; site <= kSites; ++site)
    ASSERT_TRUE(WaitForSite(site, Cleaned(sent[site]), kLandLimit)) << "site " << site;

  process->Signal(SIGSTOP);
  for (int site = 1; site <= kSites; ++site) {
    const std::string more = Records(site, 50, kRecordsInStall);
    ASSERT_EQ(connections[site - 1].Send(more), more.size());
    sent[site] += more;
  }
  // Every byte is with the collector's system, none still in this one's.
  for (auto& connection : connections)
    ASSERT_TRUE(WaitUntil([&] { return connection.Unacknowledged() == 0; }, 5s));
  process->Signal(SIGTERM);
  process->Signal(SIGCONT);

  const std::optional<int> status = process->WaitForExit(15s);
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
  EXPECT_EQ(*status, 0) << Errors(Log());
  std::size_t lost = 0;
  std::size_t resets = 0;
  for (int site = 1; site <= kSites; ++site) {
    resets += connections[site - 1].Peer(5s) == PeerState::kReset;
    const std::vector<CaptureFile> files = SiteFiles(folder.Data(), site);
    for (const auto& file : files)
      EXPECT_EQ(file.extension, ".dat") << file.name;
    const std::string expected = Cleaned(sent[site]);
    const std::string joined = JoinInWritingOrder(files, expected).joined;
    EXPECT_TRUE(SameBytes(expected, joined)) << "site " << site;
    lost += LineCount(expected) - std::min(LineCount(expected), LineCount(joined));
  }
  EXPECT_EQ(resets, 0u) << "exchanges saw a reset: the collector closed with data unread";
  Figures("stop during a stall", {{"sites", kSites},
                                  {"records_sent_in_stall", double(kSites * kRecordsInStall)},
                                  {"records_lost", double(lost)},
                                  {"resets_seen", double(resets)}});
}

using PeriodicDisconnect = CollectorFixture;

// One exchange writes records as fast as it can; the collector drops its
// connection every other second and the exchange connects again at once. A
// record counts as acknowledged when the collector's system acknowledged every
// byte of it (this system's counter, which a reset does not clear): each such
// record must land. What was written but not acknowledged may be lost with the
// connection.
TEST_F(PeriodicDisconnect, NoAcknowledgedRecordOfAFastSenderIsLost) {
  constexpr auto kSending = 7s;  // disconnects at about 1, 3, 5 and 7 s
  constexpr int kRecordsPerWrite = 8;
  // Fast for an exchange (some megabytes a second), without filling the disk.
  constexpr auto kPause = 50us;
  constexpr int kMaxConnections = 1000;
  ASSERT_NO_FATAL_FAILURE(Start({.disconnectInterval = 1, .sites = TcpSites(kSite, kSite)}));

  std::vector<std::int64_t> acknowledged;
  std::int64_t next = 0;
  int connections = 0;
  const auto deadline = std::chrono::steady_clock::now() + kSending;
  while (std::chrono::steady_clock::now() < deadline && connections < kMaxConnections) {
    std::optional<RawConnection> connection;
    try {
      connection.emplace(SiteAddress(kSite), port);
    } catch (const std::system_error&) {
      // Asked while the listener was closed for a moment: ask again.
      std::this_thread::sleep_for(1ms);
      continue;
    }
    ++connections;
    // A line end first, so that a record cut off at the end of the last
    // connection never runs into this connection's first record.
    std::string stream = "\r\n";
    std::vector<std::pair<std::int64_t, std::size_t>> ends;  // record, offset of its end
    bool open = connection->Send(stream) == stream.size();
    while (open && std::chrono::steady_clock::now() < deadline) {
      const std::string batch = Records(kSite, next, kRecordsPerWrite);
      const std::size_t taken = connection->Send(batch);
      for (int i = 0; i < kRecordsPerWrite; ++i) {
        const std::size_t end = stream.size() + (i + 1) * CallRecord(kSite, next + i).size();
        ends.emplace_back(next + i, end);
      }
      stream += batch;
      next += kRecordsPerWrite;
      open = taken == batch.size();
      std::this_thread::sleep_for(kPause);
    }
    const std::size_t acked = connection->Acknowledged();
    for (const auto& [record, end] : ends) {
      if (end <= acked)
        acknowledged.push_back(record);
    }
  }
  ASSERT_GE(connections, 3) << "the collector did not drop the connection";

  // Every record in the files, as a set: a record cut off with its connection
  // leaves a piece of a line, which matches no record.
  std::set<std::string> landed;
  std::size_t missing = acknowledged.size();
  WaitUntil(
      [&] {
        landed.clear();
        for (const auto& file : SiteFiles(folder.Data(), kSite)) {
          std::string_view text = file.contents;
          for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = std::min(text.find("\r\n", at), text.size());
            landed.emplace(text.substr(at, end - at));
            at = end + 2;
          }
        }
        missing = 0;
        for (const std::int64_t record : acknowledged) {
          const std::string line = Cleaned(CallRecord(kSite, record));
          missing += !landed.contains(line.substr(0, line.size() - 2));
        }
        return missing == 0;
      },
      kLandLimit);
  EXPECT_EQ(missing, 0u) << "of " << acknowledged.size() << " acknowledged records";
  const std::string log = Log();
  EXPECT_EQ(Terminate(), 0) << Errors(log);
  Figures("periodic disconnect, fast sender",
          {{"connections", connections},
           {"records_written", double(next)},
           {"records_acknowledged", double(acknowledged.size())},
           {"acknowledged_records_lost", double(missing)}});
}

}  // namespace
}  // namespace pbx::testing
