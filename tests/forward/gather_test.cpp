// The gatherer against a real nats-server: a branch collector forwards its
// sites' files while a gathering collector, killed twice on the way, builds
// them back; in the end the gathered tree is the branch's data folder. The
// three-branch run goes on loopback, and again with each branch on a test
// host of its own whose link to the cluster is delayed as a WAN's is.
#include <nats/nats.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "collector_fixture.hpp"
#include "nats_cluster.hpp"
#include "site_load.hpp"
#include "test_network.hpp"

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

// The program of `folder` in debug mode, on `host`.
std::unique_ptr<ChildProcess> StartOn(const TestHost& host, const ProgramFolder& folder) {
  const auto command = host.Command(folder.Program().string(), {"--debug"});
  return std::make_unique<ChildProcess>(
      command.front(), std::vector<std::string>(command.begin() + 1, command.end()), folder.Path());
}

class GatherTest : public CollectorFixture {
 protected:
  void SetUp() override {
    if (!NatsServerAvailable())
      GTEST_SKIP() << "no nats-server on this machine (scripts/install-deps installs it)";
  }

  // The gathering collector: no site of its own, only [Gather]; on
  // `headquartersHost`.
  void StartGatherer(const NatsCluster& cluster, const std::string& keys = "gap_timeout=600\n") {
    headquarters.WriteSettings(
        "[TCP Server Service]\nlocal_port=" + std::to_string(headquartersPort) +
        "\n[Sites]\n[Gather]\nnats_servers=" + cluster.Urls() + "\nconsumer=hq\n" + keys);
    gatherer = StartOn(headquartersHost, headquarters);
    ASSERT_TRUE(WaitUntil(
        [&] {
          bool listening = false;
          headquartersHost.Run([&] { listening = Listening(headquartersPort); });
          return !gatherer->Running() || listening;
        },
        10s));
    ASSERT_TRUE(gatherer->Running()) << "the gatherer did not start";
  }
  void KillGatherer() {
    gatherer->Signal(SIGKILL);
    ASSERT_TRUE(gatherer->WaitForExit(10s).has_value());
  }

  void ThreeBranchesReachHeadquarters(TestHost clusterHost, const std::vector<TestHost>& hosts,
                                      std::string_view figures);

  // The processes below go before the network they run on.
  std::unique_ptr<TestNetwork> network;
  TestHost headquartersHost;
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
  // The stop finishes each site's last file; the forwarder's last rounds
  // send their ends.
  ASSERT_EQ(Terminate(), 0);

  const auto gathered = headquarters.Path() / "gathered" / "a";
  std::string differences = "not looked at yet";
  const bool complete = WaitUntil(
      [&] {
        differences = Differences(FilesIn(folder.Data()), FilesIn(gathered));
        return differences.empty();
      },
      120s);
  EXPECT_TRUE(complete) << differences;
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

// Publishes `data` as a forwarder does: a run of `file`'s bytes at `offset`
// of instance a, or with `end`, the file's end.
void PublishAsForwarder(const std::string& urls, const std::string& file, std::uint64_t offset,
                        const std::string& data, bool end = false) {
  natsConnection* connection = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&connection, urls.c_str()), NATS_OK);
  jsCtx* js = nullptr;
  ASSERT_EQ(natsConnection_JetStream(&js, connection, nullptr), NATS_OK);
  natsMsg* message = nullptr;
  ASSERT_EQ(
      natsMsg_Create(&message, "pbx.a.1", nullptr, data.data(), static_cast<int>(data.size())),
      NATS_OK);
  const std::string at = std::to_string(end ? offset + data.size() : offset);
  natsMsgHeader_Set(message, "Nats-Msg-Id", ("a/" + file + "/" + (end ? "end" : at)).c_str());
  natsMsgHeader_Set(message, "Pbx-Site", "1");
  natsMsgHeader_Set(message, "Pbx-File", file.c_str());
  natsMsgHeader_Set(message, end ? "Pbx-End" : "Pbx-Offset", at.c_str());
  jsPubAck* ack = nullptr;
  EXPECT_EQ(js_PublishMsg(&ack, js, message, nullptr, nullptr), NATS_OK);
  if (ack)
    jsPubAck_Destroy(ack);
  natsMsg_Destroy(message);
  jsCtx_Destroy(js);
  natsConnection_Destroy(connection);
}

// The stream keeps 20 messages: a file whose every message it dropped is
// told as a drop of the stream; one whose head it dropped, as the bytes it no
// longer holds, while what it holds of it is gathered.
TEST_F(GatherTest, MessagesTheStreamDroppedBeforeTheyWereGatheredAreTold) {
  NatsCluster node(1);
  ASSERT_NO_THROW(node.CreateStream("PBX", "pbx.>", 1, 120, "", 20));
  const std::string gone = "1_20261222071200AAAAA", headless = "1_20261222071300AAAAA";
  for (int i = 0; i < 5; ++i)
    ASSERT_NO_FATAL_FAILURE(PublishAsForwarder(node.Urls(), gone, i * 10, std::string(10, 'g')));
  ASSERT_NO_FATAL_FAILURE(PublishAsForwarder(node.Urls(), gone, 50, "", true));
  for (int i = 0; i < 30; ++i)
    ASSERT_NO_FATAL_FAILURE(
        PublishAsForwarder(node.Urls(), headless, i * 10, std::string(10, 'a' + i % 26)));
  // The stream holds the headless file's messages 10 to 29 (sequences 17 to
  // 36): 1 to 16 are gone.
  ASSERT_NO_FATAL_FAILURE(StartGatherer(node, "gap_timeout=5\n"));
  const auto ip = headquarters.Path() / "gathered" / "a" / (headless + ".ip");
  std::string log;
  const bool told = WaitUntil(
      [&] {
        log = gatherer->Stderr();
        return log.find("no longer holds bytes") != std::string::npos;
      },
      60s);
  EXPECT_TRUE(told) << log;
  EXPECT_NE(log.find("Gathering: the stream no longer holds its messages 1 to 16: its limits "
                     "dropped them before they were gathered."),
            std::string::npos)
      << log;
  EXPECT_NE(
      log.find("Gathering: the stream no longer holds bytes 0 to 99 of the file a/" + headless +
               ": its limits dropped its messages 1 to 16 before they were "
               "gathered. The file stays as a/" +
               headless + ".ip."),
      std::string::npos)
      << log;
  EXPECT_FALSE(std::filesystem::exists(ip)) << "nothing is written past a gap";
  EXPECT_FALSE(std::filesystem::exists(headquarters.Path() / "gathered" / "a" / (gone + ".ip")));
  gatherer->Signal(SIGTERM);
  EXPECT_TRUE(gatherer->WaitForExit(20s).has_value());
}

// A branch collector of its own program folder and port: a TCP site, a UDP
// site and a line-framed TCP site, forwarding as `instance`; on `host`, its
// sites on that host's loopback.
class Branch {
 public:
  Branch(std::string instance, const NatsCluster& cluster, TestHost host = {})
      : instance_(std::move(instance)), host_(host) {
    folder_.WriteSettings("[TCP Server Service]\nfile_interval=2\nappend_return=0\nlocal_port=" +
                          std::to_string(port_) + "\n[Sites]\n" + TcpSites(1, 1) + UdpSite(2) +
                          "3=" + SiteAddress(3) + ",framing=line\n[Forward]\nnats_servers=" +
                          cluster.Urls() + "\ninstance=" + instance_ + "\n");
  }
  void Start() {
    process_ = StartOn(host_, folder_);
    ASSERT_TRUE(WaitUntil(
        [&] {
          bool ready = false;
          host_.Run([&] { ready = Listening(port_) && UdpBound(port_); });
          return !process_->Running() || ready;
        },
        10s));
    ASSERT_TRUE(process_->Running()) << "branch " << instance_ << " did not start";
  }
  void Kill() {
    process_->Signal(SIGKILL);
    ASSERT_TRUE(process_->WaitForExit(10s).has_value());
  }
  int Terminate() {
    process_->Signal(SIGTERM);
    return process_->WaitForExit(30s).value_or(-1);
  }
  std::uint16_t Port() const { return port_; }
  const std::string& Instance() const { return instance_; }
  const TestHost& Host() const { return host_; }
  std::filesystem::path Data() const { return folder_.Data(); }

 private:
  std::string instance_;
  TestHost host_;
  ProgramFolder folder_;
  std::uint16_t port_ = FreePort();
  std::unique_ptr<ChildProcess> process_;
};

// Three branches under steady load forward to a three-node cluster with a
// stream of three replicas, while the gatherer is killed twice, a node is
// killed and started again and so is a branch; in the end the gathered tree
// is the branches' data folders. The cluster and the gatherer run on
// `clusterHost`, branch i on `hosts[i]`.
void GatherTest::ThreeBranchesReachHeadquarters(TestHost clusterHost,
                                                const std::vector<TestHost>& hosts,
                                                std::string_view figures) {
  NatsCluster cluster(3, "", clusterHost);
  ASSERT_NO_THROW(cluster.CreateStream("PBX", "pbx.>", 3, 120));
  headquartersHost = clusterHost;
  std::vector<std::unique_ptr<Branch>> branches;
  const char* instances[] = {"a", "b", "c"};
  for (std::size_t i = 0; i < 3; ++i) {
    branches.push_back(std::make_unique<Branch>(instances[i], cluster, hosts.at(i)));
    ASSERT_NO_FATAL_FAILURE(branches.back()->Start());
  }
  ASSERT_NO_FATAL_FAILURE(StartGatherer(cluster));
  {
    std::vector<std::unique_ptr<SiteLoad>> loads;
    for (const auto& branch : branches)
      loads.push_back(std::make_unique<SiteLoad>(
          branch->Port(), std::vector<SiteLoad::Site>{{1}, {2, true}, {3, false, 3}}, 5,
          branch->Host()));
    std::this_thread::sleep_for(3s);
    ASSERT_NO_FATAL_FAILURE(KillGatherer());
    ASSERT_NO_FATAL_FAILURE(StartGatherer(cluster));
    std::this_thread::sleep_for(2s);
    cluster.Kill(1);
    std::this_thread::sleep_for(3s);
    cluster.Restart(1);
    std::this_thread::sleep_for(2s);
    ASSERT_NO_FATAL_FAILURE(branches[1]->Kill());
    std::this_thread::sleep_for(1s);
    ASSERT_NO_FATAL_FAILURE(branches[1]->Start());
    std::this_thread::sleep_for(2s);
    ASSERT_NO_FATAL_FAILURE(KillGatherer());
    ASSERT_NO_FATAL_FAILURE(StartGatherer(cluster));
    std::this_thread::sleep_for(3s);
    for (auto& load : loads) {
      load->Stop();
      EXPECT_EQ(load->Failure(), "");
    }
  }
  for (const auto& branch : branches)
    EXPECT_EQ(branch->Terminate(), 0) << branch->Instance();

  // The gathered tree: one folder per instance, each its branch's data folder.
  const auto gathered = headquarters.Path() / "gathered";
  std::string differences = "not looked at yet";
  const bool complete = WaitUntil(
      [&] {
        differences.clear();
        for (const auto& branch : branches) {
          const std::string of =
              Differences(FilesIn(branch->Data()), FilesIn(gathered / branch->Instance()));
          if (!of.empty())
            differences += branch->Instance() + ":\n" + of;
        }
        return differences.empty();
      },
      180s);
  EXPECT_TRUE(complete) << differences;
  // Stopped first: a state file being replaced has a second name meanwhile.
  gatherer->Signal(SIGTERM);
  EXPECT_TRUE(gatherer->WaitForExit(20s).has_value());
  std::set<std::string> folders;
  for (const auto& entry : std::filesystem::directory_iterator(gathered))
    folders.insert(entry.path().filename().string());
  EXPECT_EQ(folders, (std::set<std::string>{"a", "b", "c", "gather.state"}))
      << "nothing else is gathered";
  std::size_t files = 0;
  for (const auto& branch : branches) {
    for (const auto& [name, bytes] : FilesIn(branch->Data())) {
      EXPECT_TRUE(name.ends_with(".dat")) << branch->Instance() << "/" << name;
      ++files;
    }
  }
  EXPECT_GT(files, 3u * 3u * 4u) << "every site's files rotated several times";
  Figures(figures, {{"files", static_cast<double>(files)}});
}

TEST_F(GatherTest,
       ThreeBranchesReachHeadquartersWholeThroughGathererNodeAndBranchKillsOnAThreeNodeCluster) {
  ThreeBranchesReachHeadquarters({}, {{}, {}, {}}, "gather cluster");
}

// The same over a WAN: each branch on a host of its own whose link to the
// cluster's host (the gatherer's too) delays every packet 40 to 60 ms each
// way, so that a round trip takes about 100 ms.
TEST_F(GatherTest, ThreeBranchesReachHeadquartersWholeOverALinkDelayed50MsEachWay) {
  if (const std::string reason = TestNetwork::Unavailable(); !reason.empty())
    GTEST_SKIP() << "no test network can be made here: " << reason;
  network = std::make_unique<TestNetwork>();
  const int clusterHost = network->AddHost("198.18.0.1");
  std::vector<TestHost> hosts;
  for (int i = 0; i < 3; ++i) {
    const int host = network->AddHost("198.18.0." + std::to_string(2 + i));
    network->Delay(host, "50+10");
    hosts.push_back({network.get(), host});
  }
  ThreeBranchesReachHeadquarters({network.get(), clusterHost}, hosts, "gather cluster, 50 ms link");
}

}  // namespace
}  // namespace pbx::testing
