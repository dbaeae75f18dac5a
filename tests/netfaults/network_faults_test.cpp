// The collector and its sites' exchanges on hosts of their own, on a network
// that loses, delays and cuts off packets: TCP loses nothing, UDP loses exactly
// what the network dropped, a cut-off site holds up no other, and an exchange
// that comes back after a reboot gets its connection.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "exchange.hpp"
#include "network_fixture.hpp"
#include "site_files.hpp"
#include "support/call_records.hpp"
#include "support/same_bytes.hpp"

namespace pbx::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTcpBudget = 512u << 10;
constexpr std::size_t kDatagrams = 2000;
constexpr auto kDatagramInterval = 2ms;
// A steady stream: 4 KiB every 20 ms, about 200 KB/s a site.
constexpr ExchangePace kSteady{4096, std::chrono::microseconds(20'000)};

// The partition's length in seconds: PBX_PARTITION_SECONDS, 30 when unset,
// at least 3 (the first second lets what was on its way land).
int PartitionSeconds() {
  const char* given = std::getenv("PBX_PARTITION_SECONDS");
  const int seconds = given != nullptr ? std::atoi(given) : 30;
  return seconds > 0 ? std::max(seconds, 3) : 30;
}

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct SiteFault {
  int site;
  bool udp;
  int lossPercent;
  const char* delay;  // wire filter delay, "" for none
  const char* name;
};

// Each site on a link of its own kind, all at once against one collector.
constexpr SiteFault kFaults[] = {
    {1, false, 5, "", "TCP, 5 % loss each way"},
    {2, true, 5, "", "UDP, 5 % loss each way"},
    {3, false, 0, "50+10", "TCP, 50 ms delay each way, 10 ms jitter"},
    {4, true, 0, "50+10", "UDP, 50 ms delay each way, 10 ms jitter"},
    {5, false, 5, "50+10", "TCP, 5 % loss and 50+-10 ms delay"},
    {6, true, 5, "50+10", "UDP, 5 % loss and 50+-10 ms delay"},
};

using NetworkFaults = NetworkFixture;

TEST_F(NetworkFaults, LossAndDelayLoseNoTcpRecordAndExactlyTheDroppedDatagrams) {
  std::vector<std::string> udpAddresses;
  for (const auto& f : kFaults) {
    const int host = AddExchange(f.site, f.udp, f.lossPercent);
    if (*f.delay != '\0')
      network->Delay(host, f.delay);
    if (f.udp)
      udpAddresses.push_back(ExchangeAddress(f.site));
  }
  network->CountDatagramsFrom(collectorHost, udpAddresses, port);
  ASSERT_NO_FATAL_FAILURE(StartCollector());

  std::map<int, std::unique_ptr<TcpExchange>> tcp;
  std::map<int, std::unique_ptr<UdpExchange>> udp;
  std::map<int, double> connectSeconds;
  for (const auto& f : kFaults) {
    const int host = hostOfSite[f.site];
    if (f.udp) {
      udp[f.site] = std::make_unique<UdpExchange>(*network, host, f.site, kCollectorAddress, port);
      udp[f.site]->Start(kDatagrams, kDatagramInterval);
    } else {
      const auto start = Clock::now();
      tcp[f.site] = std::make_unique<TcpExchange>(*network, host, f.site, kCollectorAddress, port);
      connectSeconds[f.site] = Since(start);
      tcp[f.site]->Start(kTcpBudget);
    }
  }
  for (auto& [site, exchange] : tcp) {
    ASSERT_TRUE(exchange->Wait(120s)) << "site " << site << " still sending after 120 s";
    EXPECT_EQ(exchange->Failure(), "") << "site " << site;
    exchange->Close();
  }
  for (auto& [site, exchange] : udp)
    exchange->Wait();

  for (const auto& f : kFaults) {
    const int host = hostOfSite[f.site];
    const HostCounters counters = network->Counters(host);
    if (f.lossPercent > 0) {
      EXPECT_GT(counters.udpLost + counters.lostOut + counters.lostIn, 0u)
          << f.name << ": the loss never struck";
    }
    if (!f.udp) {
      const std::string expected = Cleaned(tcp[f.site]->Sent());
      EXPECT_TRUE(WaitForSite(f.site, expected, 60s))
          << f.name << ": " << SiteBytes(folder.Data(), f.site) << " of " << expected.size()
          << " bytes in files";
      EXPECT_TRUE(SameBytes(expected, SiteStream(f.site, expected))) << f.name;
      if (*f.delay != '\0') {
        EXPECT_GE(connectSeconds[f.site], 0.075) << f.name << ": the handshake was not delayed";
      }
      TableRow(f.name, Records(tcp[f.site]->Sent()), Records(SiteStream(f.site, expected)));
      continue;
    }
    const std::size_t sent = udp[f.site]->Sent();
    EXPECT_EQ(sent, kDatagrams) << f.name;
    EXPECT_EQ(counters.udpSent, sent) << f.name;
    // The host's own filter drops on the way out, which its stack reports.
    EXPECT_EQ(udp[f.site]->Refused(), counters.udpLost) << f.name;
    const std::uint64_t arrived = network->DatagramsFrom(collectorHost, ExchangeAddress(f.site));
    // What left the sender less what its filter dropped reached the collector's host...
    EXPECT_EQ(arrived, counters.udpSent - counters.udpLost) << f.name;
    if (f.lossPercent > 0) {
      EXPECT_GT(counters.udpLost, 0u) << f.name;
    }
    // ...and every one of those is in the site's files, once.
    WaitUntil([&] { return Datagrams(f.site, sent).found >= arrived; }, 10s);
    const DatagramLanding landing = Datagrams(f.site, sent);
    EXPECT_EQ(landing.found, arrived)
        << f.name << "; the collector's socket dropped " << UdpSocketDrops() << " datagrams";
    EXPECT_EQ(landing.duplicates, 0u) << f.name;
    EXPECT_EQ(landing.foreign, 0u) << f.name;
    std::printf(
        "[ datagrams ] %s: sent %zu, dropped by the network %llu, arrived %llu, in files %zu\n",
        f.name, sent, static_cast<unsigned long long>(counters.udpLost),
        static_cast<unsigned long long>(arrived), landing.found);
    TableRow(f.name, sent, landing.found);
  }
  EXPECT_EQ(Terminate(), 0);
  EXPECT_TRUE(NoWarnings()) << Errors(Log());
}

TEST_F(NetworkFaults, PartitionOfOneExchangeLosesNothingAndHoldsUpNoOtherSite) {
  constexpr int kSites = 4;
  const int partitionSeconds = PartitionSeconds();
  for (int site = 1; site <= kSites; ++site) {
    const int host = AddExchange(site, false);
    // Retransmissions at least every 5 s, so that the healed link is found
    // within seconds; and enough of them that the cut does not end the connection.
    network->SetSysctl(host, "net.ipv4.tcp_rto_max_ms", "5000");
    network->SetSysctl(host, "net.ipv4.tcp_retries2", std::to_string(15 + partitionSeconds));
  }
  ASSERT_NO_FATAL_FAILURE(StartCollector());
  std::vector<std::unique_ptr<TcpExchange>> exchanges;
  for (int site = 1; site <= kSites; ++site) {
    exchanges.push_back(std::make_unique<TcpExchange>(*network, hostOfSite[site], site,
                                                      kCollectorAddress, port, kSteady));
    exchanges.back()->Start();
  }
  ASSERT_TRUE(WaitUntil([&] { return BytesBySite(folder.Data()).size() == kSites; }, 10s));
  std::this_thread::sleep_for(1s);

  const int cut = hostOfSite[1];
  network->Partition(cut, kCollectorAddress);
  const auto cutAt = Clock::now();
  std::map<int, Clock::time_point> lastGrowth;
  std::map<int, std::size_t> lastBytes = BytesBySite(folder.Data());
  std::map<int, double> longestPause;
  std::size_t cutSiteAfterOneSecond = 0;
  std::string perSecond;
  for (int site = 2; site <= kSites; ++site)
    lastGrowth[site] = cutAt;
  for (int second = 0; Since(cutAt) < partitionSeconds;) {
    std::this_thread::sleep_for(100ms);
    auto bytes = BytesBySite(folder.Data());
    for (int site = 2; site <= kSites; ++site) {
      if (bytes[site] > lastBytes[site])
        lastGrowth[site] = Clock::now();
      longestPause[site] = std::max(longestPause[site], Since(lastGrowth[site]));
    }
    if (Since(cutAt) >= 1 && cutSiteAfterOneSecond == 0)
      cutSiteAfterOneSecond = bytes[1];
    if (Since(cutAt) >= second + 1) {
      ++second;
      perSecond += " ";
      perSecond += std::to_string(bytes[2] / 1024);
    }
    lastBytes = bytes;
  }
  const std::size_t cutSiteAtHeal = SiteBytes(folder.Data(), 1);
  network->Heal(cut, kCollectorAddress);
  const auto healedAt = Clock::now();
  const bool resumed = WaitUntil([&] { return SiteBytes(folder.Data(), 1) > cutSiteAtHeal; }, 60s);
  const double resumeSeconds = Since(healedAt);
  std::this_thread::sleep_for(2s);
  for (auto& exchange : exchanges) {
    exchange->Close();
    EXPECT_EQ(exchange->Failure(), "") << "site " << exchange->Site();
  }

  std::printf(
      "[ partition ] %d s; site 2's KiB in files, each second of it:%s; site 1 resumed %.1f s "
      "after healing\n",
      partitionSeconds, perSecond.c_str(), resumeSeconds);
  EXPECT_GT(network->Counters(cut).cutPackets, 0u);
  EXPECT_EQ(cutSiteAtHeal, cutSiteAfterOneSecond) << "site 1's files grew while it was cut off";
  EXPECT_TRUE(resumed) << "site 1 sent nothing more within 60 s of healing";
  for (int site = 2; site <= kSites; ++site) {
    EXPECT_LT(longestPause[site], 1.0) << "site " << site << "'s files stood still for "
                                       << longestPause[site] << " s while site 1 was cut off";
  }
  std::size_t sent = 0, inFiles = 0;
  for (const auto& exchange : exchanges) {
    const std::string expected = Cleaned(exchange->Sent());
    EXPECT_TRUE(WaitForSite(exchange->Site(), expected, 60s))
        << "site " << exchange->Site() << ": " << SiteBytes(folder.Data(), exchange->Site())
        << " of " << expected.size() << " bytes in files";
    sent += Records(expected);
    inFiles += Records(SiteStream(exchange->Site(), expected));
  }
  EXPECT_EQ(Terminate(), 0);
  EXPECT_TRUE(NoWarnings()) << Errors(Log());
  TableRow("TCP, " + std::to_string(partitionSeconds) + " s partition of one of 4 streaming sites",
           sent, inFiles);
}

struct RebootCase {
  const char* name;
  // The collector's loop is held (SIGSTOP) for 4 s before the cut and until
  // the new connection is in: about 1 MB of the old connection, acknowledged
  // by the collector's system, is still unread when the new one replaces it,
  // more than one read takes. It lands only if a replaced connection is read
  // to its end before it is closed.
  bool held;
};
void PrintTo(const RebootCase& c, std::ostream* os) {
  *os << c.name;
}

class Reboot : public NetworkFixture, public ::testing::WithParamInterface<RebootCase> {};

// The exchange of site 1 reboots while it is cut off: its connection is
// half-open at the collector, which still holds it as established. Once the
// link heals, the exchange connects again from the same address.
TEST_P(Reboot, WhileCutOffTheNewConnectionReplacesTheHalfOpenOne) {
  const bool held = GetParam().held;
  for (int site = 1; site <= 2; ++site)
    AddExchange(site, false);
  // A receive window that holds more than one read of the collector takes.
  network->SetSysctl(collectorHost, "net.ipv4.tcp_rmem", "4096 2097152 6291456");
  const int rebooting = hostOfSite[1];
  const std::string address = ExchangeAddress(1);
  ASSERT_NO_FATAL_FAILURE(StartCollector());
  auto old =
      std::make_unique<TcpExchange>(*network, rebooting, 1, kCollectorAddress, port, kSteady);
  TcpExchange other(*network, hostOfSite[2], 2, kCollectorAddress, port, kSteady);
  old->Start();
  other.Start();
  ASSERT_TRUE(WaitUntil([&] { return BytesBySite(folder.Data()).size() == 2; }, 10s));
  std::this_thread::sleep_for(1s);
  if (held) {
    process->Signal(SIGSTOP);
    std::this_thread::sleep_for(4s);
  }

  network->Partition(rebooting, kCollectorAddress);
  std::this_thread::sleep_for(1s);
  old->Stop();
  // Taken by the host's stack, and of it what the collector's side never
  // acknowledged: that much the reboot may lose, no more.
  const std::string oldSent = Cleaned(old->Sent());
  const std::size_t unacknowledged = old->Unacknowledged();
  old->Reboot();  // the reset dies on the cut link
  std::this_thread::sleep_for(1s);
  const auto halfOpen = EstablishedFrom(address);
  network->Heal(rebooting, kCollectorAddress);

  TcpExchange fresh(*network, rebooting, 1, kCollectorAddress, port, kSteady,
                    static_cast<std::int64_t>(Records(oldSent)) + 1'000'000);
  fresh.Start(kTcpBudget);
  if (held) {
    std::this_thread::sleep_for(500ms);
    process->Signal(SIGCONT);
  }
  ASSERT_TRUE(fresh.Wait(60s));
  EXPECT_EQ(fresh.Failure(), "");
  const auto established = EstablishedFrom(address);
  const std::uint16_t freshPort = fresh.LocalPort();
  fresh.Close();
  other.Close();

  EXPECT_EQ(halfOpen.size(), 1u)
      << "the collector should still hold the rebooted host's connection";
  EXPECT_EQ(established, std::vector<std::uint16_t>{freshPort})
      << "the collector should hold only the new connection from " << address;
  const std::string freshSent = Cleaned(fresh.Sent());
  const bool landed =
      WaitUntil([&] { return JoinByTime(SiteFiles(folder.Data(), 1)).ends_with(freshSent); }, 30s);
  const std::string joined = JoinByTime(SiteFiles(folder.Data(), 1));
  EXPECT_TRUE(landed) << "the new connection's records did not land whole after the old ones";
  const std::string oldLanded =
      joined.substr(0, joined.size() - std::min(joined.size(), freshSent.size()));
  // Everything the collector's side acknowledged on the old connection landed,
  // in order, before the new connection's records.
  EXPECT_TRUE(IsPrefixOf(oldLanded, oldSent));
  EXPECT_GE(oldLanded.size(), oldSent.size() - unacknowledged)
      << oldSent.size() << " bytes taken by the host, " << unacknowledged << " unacknowledged";
  const std::string otherSent = Cleaned(other.Sent());
  EXPECT_TRUE(WaitForSite(2, otherSent, 60s));
  std::printf(
      "[ reboot ] old connection: %zu bytes taken by the host, %zu of them never "
      "acknowledged, %zu in files; new connection: %zu bytes, all in files: %s\n",
      oldSent.size(), unacknowledged, oldLanded.size(), freshSent.size(), landed ? "yes" : "no");
  EXPECT_EQ(Terminate(), 0);
  // Counted once the process has ended: entries go out behind the data.
  EXPECT_EQ(Count(Log(), "Connection Request from :" + address + ":"), 2u) << Log();
  EXPECT_TRUE(NoWarnings()) << Errors(Log());
  TableRow(std::string("TCP, reboot of one of 2 streaming sites while cut off, then a new "
                       "connection; ") +
               GetParam().name,
           Records(oldSent) + Records(freshSent) + Records(otherSent),
           Records(joined) + Records(SiteStream(2, otherSent)));
}

// The exchange reboots while cut off and does not come back: with keep-alive
// on, the collector's first probe after the link heals meets the host's
// reset, and the dead connection ends and is reported instead of holding the
// site until the periodic disconnect.
TEST_F(NetworkFaults, KeepAliveFindsTheConnectionOfARebootedExchange) {
  AddExchange(1, false);
  const int rebooting = hostOfSite[1];
  const std::string address = ExchangeAddress(1);
  ASSERT_NO_FATAL_FAILURE(StartCollector("keepalive_interval=2\n"));
  TcpExchange old(*network, rebooting, 1, kCollectorAddress, port, kSteady);
  old.Start();
  ASSERT_TRUE(WaitUntil([&] { return SiteBytes(folder.Data(), 1) > 0; }, 10s));
  network->Partition(rebooting, kCollectorAddress);
  std::this_thread::sleep_for(1s);
  old.Reboot();
  std::this_thread::sleep_for(1s);
  const auto halfOpen = EstablishedFrom(address);
  network->Heal(rebooting, kCollectorAddress);
  const auto healedAt = Clock::now();
  // The first probe comes 2 s after the last data, then one each 10 s.
  const bool found = WaitUntil([&] { return EstablishedFrom(address).empty(); }, 40s);
  const double foundSeconds = Since(healedAt);
  // The socket's error: a warning with the system's text and the peer.
  const std::string report = "warning 108: Connection reset by peer\n    Host: " + address + "\n";
  WaitUntil([&] { return Count(Log(), report) > 0; }, 5s);
  EXPECT_EQ(halfOpen.size(), 1u);
  EXPECT_TRUE(found) << "the collector still holds the dead connection 40 s after healing";
  EXPECT_EQ(Count(Log(), report), 1u) << "the dead connection was not reported once\n" << Log();
  std::printf("[ keep-alive ] the dead connection ended %.1f s after the link healed\n",
              foundSeconds);
  EXPECT_EQ(Terminate(), 0);
  TableRow("TCP, reboot while cut off, no new connection, keepalive_interval=2",
           Records(old.Sent()), Records(JoinByTime(SiteFiles(folder.Data(), 1))));
}

INSTANTIATE_TEST_SUITE_P(NetworkFaults, Reboot,
                         ::testing::Values(RebootCase{"CollectorRunning", false},
                                           RebootCase{"CollectorHeldUntilTheNewConnection", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pbx::testing
