// The gatherer against a real nats-server: a branch collector forwards its
// sites' files while a gathering collector, killed twice on the way, builds
// them back; in the end the gathered tree is the branch's data folder.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "collector_fixture.hpp"
#include "nats_cluster.hpp"
#include "site_load.hpp"

namespace pbx::testing {
namespace {

using namespace std::chrono_literals;

std::map<std::string, std::string> FilesIn(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    files[entry.path().filename().string()] = bytes.str();
  }
  return files;
}

// What differs between the branch's files and the gathered ones, by name.
std::string Differences(const std::map<std::string, std::string>& branch,
                        const std::map<std::string, std::string>& gathered) {
  std::string differences;
  for (const auto& [name, bytes] : branch) {
    const auto found = gathered.find(name);
    if (found == gathered.end())
      differences += name + ": not gathered\n";
    else if (found->second != bytes)
      differences += name + ": " + std::to_string(found->second.size()) + " bytes gathered of " +
                     std::to_string(bytes.size()) + "\n";
  }
  for (const auto& [name, bytes] : gathered) {
    if (!branch.contains(name))
      differences += name + ": gathered only\n";
  }
  return differences;
}

class GatherTest : public CollectorFixture {
 protected:
  void SetUp() override {
    if (!NatsServerAvailable())
      GTEST_SKIP() << "no nats-server on this machine (scripts/install-deps installs it)";
  }

  // The gathering collector: no site of its own, only [Gather].
  void StartGatherer(const NatsCluster& cluster) {
    headquarters.WriteSettings(
        "[TCP Server Service]\nlocal_port=" + std::to_string(headquartersPort) +
        "\n[Sites]\n[Gather]\nnats_servers=" + cluster.Urls() + "\nconsumer=hq\ngap_timeout=600\n");
    gatherer = headquarters.Start({"--debug"});
    ASSERT_TRUE(
        WaitUntil([&] { return !gatherer->Running() || Listening(headquartersPort); }, 10s));
    ASSERT_TRUE(gatherer->Running()) << "the gatherer did not start";
  }
  void KillGatherer() {
    gatherer->Signal(SIGKILL);
    ASSERT_TRUE(gatherer->WaitForExit(10s).has_value());
  }

  ProgramFolder headquarters;
  std::uint16_t headquartersPort = FreePort();
  std::unique_ptr<ChildProcess> gatherer;
};

TEST_F(GatherTest, AGathererKilledTwiceBuildsTheBranchsFilesBackEachByteOnce) {
  NatsCluster node(1);
  ASSERT_NO_THROW(node.CreateStream("PBX", "pbx.>", 1, 120));
  RunSettings settings;
  settings.fileInterval = 2;
  settings.sites =
      TcpSites(1, 1) + UdpSite(2) + "[Forward]\nnats_servers=" + node.Urls() + "\ninstance=a\n";
  ASSERT_NO_FATAL_FAILURE(Start(settings));
  ASSERT_NO_FATAL_FAILURE(StartGatherer(node));
  {
    SiteLoad load(port, {{1}, {2, true}}, 5);
    for (int kill = 0; kill < 2; ++kill) {
      std::this_thread::sleep_for(3s);
      ASSERT_NO_FATAL_FAILURE(KillGatherer());
      ASSERT_NO_FATAL_FAILURE(StartGatherer(node));
    }
    std::this_thread::sleep_for(2s);
    load.Stop();
  }
  // The stop finishes each site's last file after the forwarder's last
  // round: the next start's pass sends their ends.
  ASSERT_EQ(Terminate(), 0);
  ASSERT_NO_FATAL_FAILURE(Restart());

  const auto gathered = headquarters.Path() / "gathered" / "a";
  std::string differences = "not looked at yet";
  const bool complete = WaitUntil(
      [&] {
        differences = Differences(FilesIn(folder.Data()), FilesIn(gathered));
        return differences.empty();
      },
      120s);
  EXPECT_TRUE(complete) << differences;
  EXPECT_EQ(Terminate(), 0);
  const auto branch = FilesIn(folder.Data());
  std::uint64_t bytes = 0;
  for (const auto& [name, data] : branch) {
    EXPECT_TRUE(name.ends_with(".dat")) << name;
    bytes += data.size();
  }
  EXPECT_GT(branch.size(), 4u) << "files rotated on the way";
  EXPECT_GT(bytes, 0u);
  // Every byte was appended once: a byte written twice would make a gathered
  // file longer than the branch's, and none is.
  EXPECT_EQ(Differences(branch, FilesIn(gathered)), "");

  // What the operator sees of it: the status file's families, --status, the
  // check.
  const auto statusFile = headquarters.Path() / "pbxcollector.prom";
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::ifstream in(statusFile);
        std::stringstream text;
        text << in.rdbuf();
        return text.str().find("pbxcollector_gather_connected 1") != std::string::npos &&
               text.str().find("pbxcollector_gather_open_files 0") != std::string::npos;
      },
      30s));
  ChildProcess status(headquarters.Program(), {"--status"}, headquarters.Path());
  EXPECT_EQ(status.WaitForExit(10s), 0) << status.Stdout();
  EXPECT_NE(status.Stdout().find("GATHERING"), std::string::npos) << status.Stdout();
  EXPECT_NE(status.Stdout().find("Gathering from the NATS servers works."), std::string::npos)
      << status.Stdout();
  ChildProcess check(headquarters.Program(), {"--check-config"}, headquarters.Path());
  EXPECT_EQ(check.WaitForExit(10s), 0) << check.Stdout();
  EXPECT_NE(check.Stdout().find("\n[Gather]\n"), std::string::npos) << check.Stdout();
  EXPECT_NE(check.Stdout().find("The start would succeed"), std::string::npos) << check.Stdout();
  gatherer->Signal(SIGTERM);
  EXPECT_TRUE(gatherer->WaitForExit(20s).has_value());
}

}  // namespace
}  // namespace pbx::testing
