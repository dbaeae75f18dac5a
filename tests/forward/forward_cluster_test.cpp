#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "collector_fixture.hpp"
#include "nats_cluster.hpp"
#include "site_load.hpp"
#include "stream_reader.hpp"

namespace pbx::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kTcpSite = 1;
constexpr int kUdpSite = 2;
constexpr int kBulkSite = 3;  // TCP, ten records to a write

std::string ForwardSection(const NatsCluster& cluster) {
  return "[Forward]\nnats_servers=" + cluster.Urls() + "\nstream=PBX\ninstance=itest\n";
}

class ForwardClusterTest : public CollectorFixture {
 protected:
  void SetUp() override {
    if (!NatsServerAvailable())
      GTEST_SKIP() << "no nats-server on this machine (scripts/install-deps installs it)";
  }
};

TEST_F(ForwardClusterTest,
       ThreeSitesReachAThreeReplicaStreamWholeThroughNodeKillsFreezesAndACrash) {
  NatsCluster cluster(3);
  ASSERT_NO_THROW(cluster.CreateStream("PBX", "pbx.>", 3, 300));
  RunSettings settings;
  settings.fileInterval = 3;  // files are finished while the servers are away
  settings.sites = TcpSites(kTcpSite, kTcpSite) + UdpSite(kUdpSite) +
                   TcpSites(kBulkSite, kBulkSite) + ForwardSection(cluster);
  ASSERT_NO_FATAL_FAILURE(Start(settings));

  SiteLoad load(port, {{kTcpSite}, {kUdpSite, true}, {kBulkSite, false, 10}}, 4);
  std::this_thread::sleep_for(2s);
  cluster.Kill(1);
  std::this_thread::sleep_for(3s);
  cluster.Restart(1);
  std::this_thread::sleep_for(3s);
  cluster.SignalAll(SIGSTOP);
  std::this_thread::sleep_for(10s);
  cluster.SignalAll(SIGCONT);
  // The cluster elects its leaders again before it takes messages; the entry
  // may also be the node kill's, when that outage was the first.
  EXPECT_TRUE(
      WaitUntil([&] { return Count(Log(), "Forwarding to the NATS servers resumed") > 0; }, 60s))
      << Log();
  std::this_thread::sleep_for(2s);
  const std::string firstLog = Log();
  Kill();
  ASSERT_NO_FATAL_FAILURE(Restart());
  std::this_thread::sleep_for(4s);
  load.Stop();

  // Caught up: the stream rebuilds the files on disk (bounded wait).
  std::string differences = "not read yet";
  const bool caughtUp = WaitUntil(
      [&] {
        try {
          differences = Differences(Rebuild(ReadWholeStream(cluster.Urls(), "PBX")),
                                    FilesOnDisk(folder.Data()));
        } catch (const std::exception& failure) {
          differences = failure.what();
        }
        return differences.empty();
      },
      180s);
  EXPECT_TRUE(caughtUp) << differences << Errors(Log());
  EXPECT_EQ(Terminate(), 0);

  const auto messages = ReadWholeStream(cluster.Urls(), "PBX");
  const Rebuilt rebuilt = Rebuild(messages);
  const auto disk = FilesOnDisk(folder.Data());
  EXPECT_EQ(Differences(rebuilt, disk), "");
  EXPECT_TRUE(rebuilt.faults.empty())
      << rebuilt.faults.size()
      << " gaps or overlaps, first: " << (rebuilt.faults.empty() ? "" : rebuilt.faults.front());
  EXPECT_TRUE(rebuilt.duplicateIds.empty())
      << rebuilt.duplicateIds.size() << " ids stored twice, first "
      << (rebuilt.duplicateIds.empty() ? "" : *rebuilt.duplicateIds.begin());
  // An end only for a finished file; every file but each site's last (which
  // the stop finished after the forwarder's last round) has one.
  for (const auto& [base, end] : rebuilt.ends)
    EXPECT_TRUE(std::filesystem::exists(folder.Data() / (base + ".dat"))) << base;
  EXPECT_GE(rebuilt.ends.size() + 3, disk.size());
  std::map<int, int> sitesSeen;
  for (const auto& base : disk)
    ++sitesSeen[std::stoi(base.first.substr(0, base.first.find('_')))];
  EXPECT_EQ(sitesSeen.size(), 3u);
  for (const auto& message : messages) {
    EXPECT_EQ(message.subject, "pbx.itest." + message.site);
    if (message.end) {
      EXPECT_EQ(message.msgId, "itest/" + message.file + "/end");
      continue;
    }
    EXPECT_EQ(message.msgId, "itest/" + message.file + "/" + std::to_string(message.offset));
    ASSERT_EQ(message.received.size(), 24u) << message.received;
    EXPECT_EQ(message.received.back(), 'Z');
  }
  // The frozen cluster gave one warning, and one entry when it answered again.
  EXPECT_EQ(Count(firstLog, "Forwarding to the NATS servers failed"), 1u) << firstLog;
  EXPECT_EQ(Count(firstLog, "Forwarding to the NATS servers resumed"), 1u) << firstLog;
  Figures("forward cluster", {{"messages", static_cast<double>(messages.size())},
                              {"files", static_cast<double>(disk.size())},
                              {"sent_bytes", static_cast<double>(load.SentBytes())}});
}

}  // namespace
}  // namespace pbx::testing
