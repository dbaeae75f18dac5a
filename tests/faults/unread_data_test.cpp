// The collector itself closes a site connection that still holds data: a site
// that connects anew, the periodic disconnect, the stop. Whatever the
// collector's system accepted from the exchange before that lands in the
// site's files, in order, and the exchange sees an orderly close.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "collector_fixture.hpp"
#include "raw_connection.hpp"
#include "site_files.hpp"
#include "support/call_records.hpp"
#include "support/same_bytes.hpp"
#include "support/site_addresses.hpp"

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
  // Entries go out to standard error behind the data, so they are counted
  // once the process has ended and written them all.
  EXPECT_EQ(Terminate(), 0) << Errors(Log());
  EXPECT_EQ(Count(Log(), "Connection Request from :" + SiteAddress(kSite) + ":"),
            std::size_t(kCycles));
  Figures(GetParam().name, {{"records_sent", kCycles}, {"records_landed", double(landed)}});
}

INSTANTIATE_TEST_SUITE_P(Exchanges, ConnectPerRecord,
                         ::testing::Values(ReconnectCase{"ClosesEachConnection", true},
                                           ReconnectCase{"LeavesEachConnectionOpen", false}),
                         [](const auto& info) { return std::string(info.param.name); });

using StopDuringStall = CollectorFixture;

// The sites streamed, then sent more while the collector stood still, more than
// one chunk each, and one more site connected and sent in the stall, its
// request still queued; the stop comes before the collector runs again.
// Everything the collector's system took is in the finished files, and no
// exchange sees a reset.
TEST_F(StopDuringStall, EveryAcceptedByteIsInTheFinishedFilesAndEachSiteSeesAnOrderlyClose) {
  constexpr int kSites = 3;
  // Streamed first: the system then gives each connection a receive buffer of
  // megabytes, which holds what is sent in the stall.
  constexpr std::int64_t kRecordsBefore = 100'000;
  // About 1.3 MiB: more than the most one read takes (1 MiB), well within
  // the buffer streaming has grown.
  constexpr std::int64_t kRecordsInStall = 16'000;
  constexpr int kLateSite = kSites + 1;
  ASSERT_NO_FATAL_FAILURE(Start({.sites = TcpSites(1, kLateSite)}));
  std::vector<RawConnection> connections;
  std::vector<std::string> sent(kLateSite + 1);
  for (int site = 1; site <= kSites; ++site) {
    connections.emplace_back(SiteAddress(site), port);
    sent[site] = Records(site, 0, kRecordsBefore);
    ASSERT_EQ(connections.back().Send(sent[site]), sent[site].size());
  }
  for (int site = 1; site <= kSites; ++site)
    ASSERT_TRUE(WaitForSite(site, Cleaned(sent[site]), kLandLimit)) << "site " << site;

  process->Signal(SIGSTOP);
  for (int site = 1; site <= kSites; ++site) {
    const std::string more = Records(site, kRecordsBefore, kRecordsInStall);
    ASSERT_EQ(connections[site - 1].Send(more), more.size());
    sent[site] += more;
  }
  connections.emplace_back(SiteAddress(kLateSite), port);
  sent[kLateSite] = Records(kLateSite, 0, 100);
  ASSERT_EQ(connections.back().Send(sent[kLateSite]), sent[kLateSite].size());
  // Every byte is with the collector's system, none still in this one's. The
  // system grows a connection's receive buffer as it sees fit: on a busy
  // machine it may not have grown past what the stall sends, and then what
  // the test is about cannot happen.
  for (auto& connection : connections) {
    if (!WaitUntil([&] { return connection.Unacknowledged() == 0; }, 5s)) {
      GTEST_SKIP() << connection.Unacknowledged()
                   << " bytes were not taken while the collector stood still: the system's "
                      "receive buffer did not grow to hold the stall";
    }
  }
  process->Signal(SIGTERM);
  process->Signal(SIGCONT);

  const std::optional<int> status = process->WaitForExit(15s);
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
  EXPECT_EQ(*status, 0) << Errors(Log());
  std::size_t lost = 0;
  std::size_t resets = 0;
  for (int site = 1; site <= kLateSite; ++site) {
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
  Figures("stop during a stall", {{"sites", kLateSite},
                                  {"records_sent_in_stall", double(kSites * kRecordsInStall + 100)},
                                  {"records_lost", double(lost)},
                                  {"resets_seen", double(resets)}});
}

// What one exchange did across the periodic disconnects.
struct FastSender {
  int site = 0;
  int connections = 0;
  // Connections that ended in a reset rather than the collector's orderly close.
  int resets = 0;
  std::int64_t written = 0;
  // The records that must land: see SendAcrossDisconnects.
  std::vector<std::int64_t> acknowledged;
};

// Writes records as fast as it can, connecting again at once whenever the
// collector drops the connection, until it has been dropped `disconnects`
// times; the last connection sends one write and closes in the orderly way.
//
// Before each write it looks for the collector's end of the connection. When a
// look finds it still open, the collector had not closed yet, so every record
// written before that look reached the collector's system before its close
// began: these are acknowledged by the collector's orderly close, and must
// land. Records written after the last such look may have come after the close
// and are not counted. A reset says the collector closed with data unread.
FastSender SendAcrossDisconnects(int site, std::uint16_t port, int disconnects,
                                 std::chrono::steady_clock::time_point deadline) {
  constexpr int kRecordsPerWrite = 8;
  FastSender sender;
  sender.site = site;
  while (sender.connections <= disconnects && std::chrono::steady_clock::now() < deadline) {
    std::optional<RawConnection> connection;
    try {
      connection.emplace(SiteAddress(site), port);
    } catch (const std::system_error&) {
      // Asked while the listener was closed for a moment: ask again.
      std::this_thread::sleep_for(1ms);
      continue;
    }
    const bool last = ++sender.connections > disconnects;
    connection->NoDelay();
    // A line end first, so that a record cut off at the end of the last
    // connection never runs into this connection's first record.
    bool open = connection->Send("\r\n") == 2;
    const std::int64_t first = sender.written;
    std::int64_t beforeLook = first;
    PeerState end = PeerState::kOpen;
    while (open && std::chrono::steady_clock::now() < deadline) {
      end = connection->Peer(0ms);
      if (end != PeerState::kOpen)
        break;
      beforeLook = sender.written;
      const std::string batch = Records(site, sender.written, kRecordsPerWrite);
      open = connection->Send(batch) == batch.size() && !last;
      sender.written += kRecordsPerWrite;
    }
    // A write that meets the reset of a connection the collector had closed in
    // order fails with EPIPE; with ECONNRESET when the collector reset it.
    const bool reset = end == PeerState::kReset ||
                       (end == PeerState::kOpen && (connection->SendError() == ECONNRESET ||
                                                    connection->Peer(5s) == PeerState::kReset));
    if (last) {
      beforeLook = sender.written;  // closed by this side: all of it must land
    } else if (reset) {
      ++sender.resets;
      continue;  // nothing is acknowledged by a reset
    }
    for (std::int64_t record = first; record < beforeLook; ++record)
      sender.acknowledged.push_back(record);
  }
  return sender;
}

// How many of the sender's acknowledged records are not in its site's files.
// The files are read as a set of lines: a record cut off with its connection
// leaves a piece of a line, which matches no record.
std::size_t MissingRecords(const std::filesystem::path& data, const FastSender& sender) {
  const std::vector<CaptureFile> files = SiteFiles(data, sender.site);
  std::unordered_set<std::string_view> landed;
  for (const auto& file : files) {
    const std::string_view text = file.contents;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = std::min(text.find("\r\n", at), text.size());
      landed.emplace(text.substr(at, end - at));
      at = end + 2;
    }
  }
  std::size_t missing = 0;
  for (const std::int64_t record : sender.acknowledged) {
    const std::string line = Cleaned(CallRecord(sender.site, record));
    missing += !landed.contains(std::string_view(line).substr(0, line.size() - 2));
  }
  return missing;
}

using PeriodicDisconnect = CollectorFixture;

// An exchange writes records as fast as it can, so that its connection nearly
// always holds some; the collector drops it every other second and the
// exchange connects again at once. Each drop is an orderly close, and every
// record the close acknowledges lands (see SendAcrossDisconnects).
TEST_F(PeriodicDisconnect, EachDropIsOrderlyAndNoAcknowledgedRecordOfAFastSenderIsLost) {
  constexpr int kDisconnects = 2;  // at about 1 and 3 s
  constexpr auto kSendLimit = 10s;
  ASSERT_NO_FATAL_FAILURE(Start({.disconnectInterval = 1, .sites = TcpSites(kSite, kSite)}));

  const FastSender sender = SendAcrossDisconnects(kSite, port, kDisconnects,
                                                  std::chrono::steady_clock::now() + kSendLimit);

  EXPECT_GT(sender.connections, kDisconnects) << "the collector did not drop the connection";
  EXPECT_EQ(sender.resets, 0) << "the collector closed with data unread";
  // Landed once the files stop growing; the files are read as lines only then.
  std::size_t lastBytes = SIZE_MAX;
  WaitUntil(
      [&] {
        const std::size_t bytes = SiteBytes(folder.Data(), kSite);
        const bool quiet = bytes == std::exchange(lastBytes, bytes);
        std::this_thread::sleep_for(200ms);
        return quiet;
      },
      kLandLimit);
  const std::size_t missing = MissingRecords(folder.Data(), sender);
  EXPECT_EQ(missing, 0u) << "of " << sender.acknowledged.size() << " acknowledged records";
  const std::string log = Log();
  EXPECT_EQ(Terminate(), 0) << Errors(log);
  Figures("periodic disconnect, fast sender",
          {{"disconnects", kDisconnects},
           {"resets_seen", sender.resets},
           {"records_written", double(sender.written)},
           {"records_acknowledged", double(sender.acknowledged.size())},
           {"acknowledged_records_lost", double(missing)}});
}

}  // namespace
}  // namespace pbx::testing
