// A flood of datagrams and connections from addresses no site claims, while a
// known site streams: nothing of theirs reaches a file, the known site's data
// all lands, the collector goes on serving, and the flood cannot fill the
// event log.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "collector_fixture.hpp"
#include "process_limits.hpp"
#include "raw_connection.hpp"
#include "site_files.hpp"
#include "stream_sender.hpp"
#include "support/call_records.hpp"
#include "support/same_bytes.hpp"
#include "support/site_addresses.hpp"

namespace pbx::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kStreamingSite = 1;
constexpr int kUdpSite = 2;
constexpr int kLateSite = 3;
constexpr int kLastSite = 3;
constexpr std::size_t kStreamVolume = 4u << 20;
constexpr int kFloodDatagrams = 20000;
constexpr int kUnknownSources = 50;
constexpr int kFloodRounds = 20;
constexpr int kConnectionsPerRound = 50;
constexpr int kHeldRounds = 4;
constexpr auto kFloodLimit = 10s;
// The reports each sender address gets in a minute, and the addresses tracked
// one by one.
constexpr std::size_t kReportsPerMinute = 10;
constexpr std::size_t kTrackedAddresses = 64;

// Unknown addresses, far above the sites' own.
std::string UnknownAddress(int block, int host) {
  return "127.0." + std::to_string(100 + block) + "." + std::to_string(host);
}

class UnknownFlood : public CollectorFixture {};

TEST_F(UnknownFlood, LeavesNoFileLetsTheKnownSiteLandAndTheCollectorServing) {
  ASSERT_GE(RaiseDescriptorLimit(4096), rlim_t{1024});
  ASSERT_NO_FATAL_FAILURE(Start({.sites = TcpSites(kStreamingSite, kStreamingSite) +
                                          UdpSite(kUdpSite) + TcpSites(kLateSite, kLateSite)}));
  const std::size_t logBefore = Log().size();
  const std::size_t descriptorsBefore = OpenDescriptors(process->Pid());
  StreamSender known(kStreamingSite, SiteAddress(kStreamingSite), port,
                     {.writeSize = 16 * 1024, .pause = 1ms});
  known.Start(kStreamVolume);

  const auto floodStart = Clock::now();
  std::atomic<int> datagrams{0};
  std::thread datagramFlood([&] {
    std::vector<std::unique_ptr<DatagramSocket>> sources;
    for (int host = 1; host <= kUnknownSources; ++host)
      sources.push_back(std::make_unique<DatagramSocket>(UnknownAddress(0, host)));
    const std::string datagram = CallRecord(900, 0);
    for (int i = 0; i < kFloodDatagrams && Clock::now() - floodStart < kFloodLimit; ++i)
      datagrams += sources[i % kUnknownSources]->Send(port, datagram);
  });
  // Rounds of connections from unknown addresses: the first few held open to
  // the end, the rest closed at once.
  std::vector<RawConnection> held;
  int connections = 0;
  std::size_t refusedToConnect = 0;
  for (int round = 0; round < kFloodRounds && Clock::now() - floodStart < kFloodLimit; ++round) {
    std::vector<std::string> sources;
    for (int i = 0; i < kConnectionsPerRound; ++i)
      sources.push_back(UnknownAddress(1 + round % 4, 1 + i));
    std::vector<int> errors;
    auto round_connections = ConnectAll(sources, port, 10s, errors);
    for (std::size_t i = 0; i < errors.size(); ++i) {
      refusedToConnect += errors[i] != 0;
      connections += errors[i] == 0;
      if (errors[i] == 0 && round < kHeldRounds)
        held.push_back(std::move(round_connections[i]));
    }
  }
  datagramFlood.join();
  const auto floodSeconds = std::chrono::duration<double>(Clock::now() - floodStart).count();
  known.Wait();
  ASSERT_FALSE(known.PeerWentAway()) << Errors(Log());
  const std::string expected = Cleaned(known.Sent());
  EXPECT_TRUE(WaitForSite(kStreamingSite, expected, 30s))
      << SameBytes(expected, SiteStream(kStreamingSite, expected));
  ASSERT_TRUE(process->Running());

  // Still serving: a known datagram and a new known connection land.
  const std::string datagram = CallRecord(kUdpSite, 0);
  DatagramSocket udp(SiteAddress(kUdpSite));
  EXPECT_TRUE(udp.Send(port, datagram));
  EXPECT_TRUE(WaitForSite(kUdpSite, Cleaned(datagram), 10s));
  const std::string line = CallRecord(kLateSite, 0);
  {
    RawConnection late(SiteAddress(kLateSite), port);
    EXPECT_EQ(late.Send(line), line.size());
    EXPECT_TRUE(WaitForSite(kLateSite, Cleaned(line), 10s)) << Errors(Log());
  }
  // The unknown connections held open must not hold the collector's descriptors.
  const std::size_t descriptors = OpenDescriptors(process->Pid());
  EXPECT_LT(descriptors, descriptorsBefore + held.size() / 4)
      << "unknown connections kept open by the collector";
  EXPECT_EQ(ForeignFiles(folder.Data(), kLastSite), 0u);

  const std::string flood = Log().substr(logBefore);
  const std::size_t entries = EntryCount(flood);
  // Each address gets its first reports of a minute, and the flood is shorter
  // than one; past the tracked addresses the others share one minute.
  for (int host = 1; host <= kUnknownSources; ++host) {
    const std::string address = UnknownAddress(0, host);
    EXPECT_LE(Count(flood, "Unknown IP: " + address + "\n"), kReportsPerMinute) << address;
  }
  EXPECT_LE(Count(flood, "Unknown IP: "), std::size_t(kUnknownSources) * kReportsPerMinute);
  EXPECT_LE(Count(flood, "Connection request refused: "),
            (kTrackedAddresses + 1) * kReportsPerMinute);
  EXPECT_LE(Count(flood, "Connection Request from :127.0.1"),
            (kTrackedAddresses + 1) * kReportsPerMinute);
  EXPECT_EQ(Terminate(), 0);
  EXPECT_EQ(ForeignFiles(folder.Data(), kLastSite), 0u);
  // What the flood's minutes held back is written at the end.
  const std::string end = Log().substr(logBefore + flood.size());
  EXPECT_EQ(Count(end, " more datagrams in the last "), std::size_t(kUnknownSources)) << end;
  EXPECT_EQ(Count(end, "Connection requests refused from other addresses: "), 1u) << end;
  Figures("unknown flood",
          {{"known_bytes_sent", double(known.SentBytes())},
           {"known_bytes_in_files", double(SiteBytes(folder.Data(), kStreamingSite))},
           {"unknown_datagrams", double(datagrams)},
           {"unknown_connections", double(connections)},
           {"unknown_connections_failed", double(refusedToConnect)},
           {"unknown_ip_reports", double(Count(flood, "Unknown IP: "))},
           {"refused_warnings", double(Count(flood, "Connection request refused: "))},
           {"entries_logged", double(entries)},
           {"flood_seconds", floodSeconds},
           {"entries_per_second", entries / floodSeconds},
           {"log_bytes", double(flood.size())},
           {"collector_descriptors", double(descriptors)}});
}

}  // namespace
}  // namespace pbx::testing
