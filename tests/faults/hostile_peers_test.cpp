// Exchanges that behave badly on the wire: a connection reset in the middle of a
// line, one byte per segment, a megabyte with no line end, NULs and bytes above
// 127, the largest datagram. What lands is exactly what was sent, cleaned; the
// collector's memory stays bounded and it goes on serving other sites.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "collector_fixture.hpp"
#include "process_limits.hpp"
#include "raw_connection.hpp"
#include "site_files.hpp"
#include "support/call_records.hpp"
#include "support/same_bytes.hpp"
#include "support/site_addresses.hpp"

namespace pbx::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kTcpSite = 1;
constexpr int kOtherSite = 2;
constexpr int kUdpSite = 3;
constexpr std::size_t kMemoryLimitKb = 64 * 1024;
constexpr auto kLandLimit = 20s;

std::string Lines(int site, int first, int count) {
  std::string lines;
  for (int i = first; i < first + count; ++i)
    lines += CallRecord(site, i);
  return lines;
}

class HostilePeer;

// What one exchange did: the site, what it sent, and whether all of it must
// land or, where the system may drop bytes still in flight, a prefix of it.
struct Played {
  int site;
  std::string sent;
  bool wholeMustLand = true;
};

struct PeerCase {
  const char* name;
  std::function<Played(HostilePeer&)> play;
};
void PrintTo(const PeerCase& c, std::ostream* os) {
  *os << c.name;
}

class HostilePeer : public CollectorFixture, public ::testing::WithParamInterface<PeerCase> {
 public:
  std::uint16_t Port() const { return port; }
  void Pause() { process->Signal(SIGSTOP); }
  void Resume() { process->Signal(SIGCONT); }
  // Waits until everything `sent` so far by `site` has landed; fails the test
  // (not fatally) when it does not.
  void AwaitLanding(int site, const std::string& sent) {
    const std::string expected = Cleaned(sent);
    EXPECT_TRUE(WaitForSite(site, expected, kLandLimit))
        << SameBytes(expected, SiteStream(site, expected));
  }
  // Waits until the site's files stop growing for a while.
  void AwaitQuiet(int site) {
    std::size_t last = SIZE_MAX;
    WaitUntil(
        [&] {
          const std::size_t now = SiteBytes(folder.Data(), site);
          const bool quiet = now == last;
          last = now;
          std::this_thread::sleep_for(300ms);
          return quiet;
        },
        kLandLimit);
  }
};

TEST_P(HostilePeer, WhatLandsIsExactlyWhatWasSentAndMemoryStaysBounded) {
  ASSERT_NO_FATAL_FAILURE(Start({.sites = TcpSites(kTcpSite, kOtherSite) + UdpSite(kUdpSite)}));
  const Played played = GetParam().play(*this);
  const std::string expected = Cleaned(played.sent);
  if (played.wholeMustLand) {
    EXPECT_TRUE(WaitForSite(played.site, expected, kLandLimit))
        << SameBytes(expected, SiteStream(played.site, expected));
  } else {
    AwaitQuiet(played.site);
    const WritingOrder order = JoinInWritingOrder(SiteFiles(folder.Data(), played.site), expected);
    EXPECT_TRUE(order.found) << "no order of the site's files fits its stream";
    EXPECT_TRUE(IsPrefixOf(order.joined, expected));
  }
  const std::size_t inFiles = SiteBytes(folder.Data(), played.site);

  // Still serving: another site's line lands after it.
  const std::string other = CallRecord(kOtherSite, 1);
  {
    RawConnection site(SiteAddress(kOtherSite), port);
    EXPECT_EQ(site.Send(other), other.size());
    AwaitLanding(kOtherSite, other);
  }
  ASSERT_TRUE(process->Running()) << Errors(Log());
  const std::size_t peakKb = PeakMemoryKb(process->Pid());
  EXPECT_LT(peakKb, kMemoryLimitKb);
  const std::string log = Log();
  EXPECT_EQ(Terminate(), 0) << Errors(log);
  EXPECT_TRUE(OpenFileNames(folder.Data()).empty());
  Figures(GetParam().name, {{"bytes_sent", double(played.sent.size())},
                            {"bytes_in_files", double(inFiles)},
                            {"peak_memory_kb", double(peakKb)},
                            {"entries_logged", double(EntryCount(log))}});
}

Played ResetMidLine(HostilePeer& test) {
  std::string sent = Lines(kTcpSite, 0, 20) + "CALL,S001,N000000020,2026-12-22,PART";
  {
    RawConnection site(SiteAddress(kTcpSite), test.Port());
    EXPECT_EQ(site.Send(sent), sent.size());
    // Read by the collector before the reset, so all of it must land.
    test.AwaitLanding(kTcpSite, sent);
    site.Reset();
  }
  // The exchange comes back and starts over with a whole line.
  const std::string again = Lines(kTcpSite, 20, 20);
  RawConnection site(SiteAddress(kTcpSite), test.Port());
  EXPECT_EQ(site.Send(again), again.size());
  return {kTcpSite, sent + again};
}

Played ResetWithDataInFlight(HostilePeer& test) {
  const std::string sent = Lines(kTcpSite, 0, 8000);
  RawConnection site(SiteAddress(kTcpSite), test.Port());
  const std::size_t taken = site.Send(sent);
  site.Reset();
  // Bytes still in flight when the reset comes may be dropped by the system.
  return {kTcpSite, sent.substr(0, taken), false};
}

Played ResetAfterTheDataReachedTheCollector(HostilePeer& test) {
  const std::string sent = Lines(kTcpSite, 0, 900);
  RawConnection site(SiteAddress(kTcpSite), test.Port());
  // Stopped, the collector reads nothing: the data waits in its system's queue,
  // where it stays readable after the reset.
  test.Pause();
  EXPECT_EQ(site.Send(sent), sent.size());
  EXPECT_TRUE(WaitUntil([&] { return site.Unacknowledged() == 0; }, 10s));
  site.Reset();
  test.Resume();
  return {kTcpSite, sent};
}

Played OneByteWrites(HostilePeer& test) {
  const std::string sent = Lines(kTcpSite, 0, 30);
  RawConnection site(SiteAddress(kTcpSite), test.Port());
  site.NoDelay();
  for (const char c : sent)
    EXPECT_EQ(site.Send(std::string_view(&c, 1)), 1u);
  return {kTcpSite, sent};
}

Played MegabyteWithoutLineEnd(HostilePeer& test) {
  std::string sent;
  for (int i = 0; sent.size() < (1u << 20); ++i)
    sent += "FIELD" + std::to_string(i) + ",";
  RawConnection site(SiteAddress(kTcpSite), test.Port());
  EXPECT_EQ(site.Send(sent), sent.size());
  return {kTcpSite, sent};
}

Played NulsAndHighBytes(HostilePeer& test) {
  const std::string sent = BytesWithoutSpaces(256 * 1024, 7);
  RawConnection site(SiteAddress(kTcpSite), test.Port());
  for (std::size_t at = 0; at < sent.size(); at += 4096)
    EXPECT_EQ(site.Send(std::string_view(sent).substr(at, 4096)), 4096u);
  return {kTcpSite, sent};
}

Played LargestDatagram(HostilePeer& test) {
  const std::string sent = BytesWithoutSpaces(65507, 11);
  DatagramSocket site(SiteAddress(kUdpSite));
  EXPECT_TRUE(site.Send(test.Port(), sent));
  return {kUdpSite, sent};
}

Played DatagramsOfNulsAndHighBytes(HostilePeer& test) {
  std::string sent;
  DatagramSocket site(SiteAddress(kUdpSite));
  for (int i = 0; i < 64; ++i) {
    const std::string datagram = BytesWithoutSpaces(1000, 100 + i);
    EXPECT_TRUE(site.Send(test.Port(), datagram));
    sent += datagram;
    std::this_thread::sleep_for(2ms);
  }
  return {kUdpSite, sent};
}

INSTANTIATE_TEST_SUITE_P(
    Peers, HostilePeer,
    ::testing::Values(PeerCase{"ResetMidLine", ResetMidLine},
                      PeerCase{"ResetWithDataInFlight", ResetWithDataInFlight},
                      PeerCase{"ResetAfterTheDataReachedTheCollector",
                               ResetAfterTheDataReachedTheCollector},
                      PeerCase{"OneByteWrites", OneByteWrites},
                      PeerCase{"MegabyteWithoutLineEnd", MegabyteWithoutLineEnd},
                      PeerCase{"NulsAndHighBytes", NulsAndHighBytes},
                      PeerCase{"LargestDatagram", LargestDatagram},
                      PeerCase{"DatagramsOfNulsAndHighBytes", DatagramsOfNulsAndHighBytes}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pbx::testing
