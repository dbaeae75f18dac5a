// The hooks of the intake and the capture files, on real loopback sockets and
// a real data folder, counted by the health watch.
#include <gtest/gtest.h>

#include <string>

#include "capture/output_files.hpp"
#include "capture/record_writer.hpp"
#include "capture/rotation.hpp"
#include "config/health_settings.hpp"
#include "config/settings.hpp"
#include "config/site_table.hpp"
#include "core/reporting.hpp"
#include "health/health_watch.hpp"
#include "health_test_support.hpp"
#include "intake/network_intake.hpp"
#include "intake_fixture.hpp"
#include "platform/file_system.hpp"
#include "support/recording_event_log.hpp"
#include "support/run_until.hpp"
#include "support/temp_folder.hpp"

namespace pbx::testing {
namespace {

class HealthIntakeTest : public ::testing::Test {
 protected:
  HealthIntakeTest() {
    sites.byAddress["127.0.0.11"] = "1";
    sites.entries.push_back({1, "1", "127.0.0.11", false, {}});
    intake.Sockets().CreateElement(1);
    intake.Sockets().SetTag(1, "1");
    sites.byAddress["127.0.0.12"] = "2";
    sites.entries.push_back({2, "2", "127.0.0.12", true, {}});
    sites.maxSite = 2;
    watch.Start();
    intake.Sockets().SetListenerPort(port);
    intake.Sockets().SetUdpPort(port);
    intake.Listen();
    intake.Bind();
  }
  ~HealthIntakeTest() override { intake.Shutdown(); }

  bool RunUntil(const std::function<bool()>& done) { return testing::RunUntil(io, done); }
  const SiteCounters& Site(int index) const { return watch.Sites()[index]; }
  std::uint64_t Ended(ConnectionEnd how) const {
    return Site(0).ended[static_cast<std::size_t>(how)];
  }

  TempFolder data;
  std::string dataFolder = data.WithSeparator();
  RecordingEventLog log;
  RecordingUserInterface ui;
  Reporting reporting{log, ui, ""};
  std::unique_ptr<platform::FileSystem> fso = platform::MakeFileSystem();
  TestClock clock;
  SiteTable sites;
  Settings settings;
  HealthSettings healthSettings;
  HealthWatch watch{reporting, clock, sites, healthSettings};
  OutputFileTable files{
      *fso, clock, reporting, sites, dataFolder, OutputFileTable::kPresenceCheckInterval, watch};
  Rotation finaliser{*fso, reporting, files, dataFolder, watch};
  RecordWriter writer{reporting, files, finaliser, settings};
  asio::io_context io;
  asio::io_context clientIo;
  NetworkIntake intake{io, reporting, ui, sites, writer, clock, watch};
  std::uint16_t port = FreePort();
};

TEST_F(HealthIntakeTest, CountsWhatTheSocketsAndFilesDid) {
  {
    TcpPeer first(clientIo, "127.0.0.11", port);
    first.Send("0123456789");
    ASSERT_TRUE(RunUntil([&] { return Site(0).bytes == 10; }));
    EXPECT_TRUE(Site(0).connected);
    EXPECT_EQ(Site(0).peer, "127.0.0.11:" + std::to_string(first.Port()));
    EXPECT_EQ(Site(0).openFile.substr(0, 2), "1_");

    // Connecting again replaces the first connection; a reset ends the second.
    TcpPeer second(clientIo, "127.0.0.11", port);
    second.Send("abcde");
    ASSERT_TRUE(RunUntil([&] { return Site(0).bytes == 15; }));
    EXPECT_EQ(Ended(ConnectionEnd::kReplaced), 1u);
    second.Reset();
    ASSERT_TRUE(RunUntil([&] { return Ended(ConnectionEnd::kReset) == 1; }));
  }
  {
    // An orderly close closes the site's file too.
    TcpPeer third(clientIo, "127.0.0.11", port);
    third.Send("xyz");
    ASSERT_TRUE(RunUntil([&] { return Site(0).bytes == 18; }));
    third.Close();
    ASSERT_TRUE(RunUntil([&] { return Ended(ConnectionEnd::kClosed) == 1; }));
    EXPECT_EQ(Site(0).openFile, "");
  }
  // Data after the close goes to a new file.
  TcpPeer fourth(clientIo, "127.0.0.11", port);
  fourth.Send("q");
  ASSERT_TRUE(RunUntil([&] { return Site(0).bytes == 19; }));
  EXPECT_EQ(Site(0).accepted, 4u);
  intake.DisconnectAll();
  EXPECT_EQ(Ended(ConnectionEnd::kDisconnected), 1u);
  EXPECT_FALSE(Site(0).connected);
  intake.Listen();

  SendDatagram(clientIo, "127.0.0.12", port, "udp-1");
  SendDatagram(clientIo, "127.0.0.12", port, "udp-22");
  SendDatagram(clientIo, "127.0.0.99", port, "stranger");
  TcpPeer stranger(clientIo, "127.0.0.98", port);
  ASSERT_TRUE(RunUntil([&] {
    return Site(1).chunks == 2 && watch.Service().unknownSenderDatagrams == 1 &&
           watch.Service().refusedConnections == 1;
  }));
  EXPECT_EQ(Site(1).bytes, 11u);
  EXPECT_EQ(Site(0).chunks, 4u);

  finaliser.Rotate();
  EXPECT_EQ(watch.Service().rotations, 1u);
  // Site 1 wrote two files (one before its close, one after), site 2 one.
  EXPECT_EQ(Site(0).filesFinished, 2u);
  EXPECT_EQ(Site(1).filesFinished, 1u);
  EXPECT_EQ(watch.Service().finishedFilesWaiting, 3u);
  finaliser.RenameFiles();
  EXPECT_EQ(watch.Service().finishedFilesWaiting, 3u);
  EXPECT_EQ(watch.Service().writeFailures, 0u);
}

TEST_F(HealthIntakeTest, DatagramsTheSystemDroppedAreCountedToTheLast) {
  // Far more than the receive buffer holds, sent while the loop does not run.
  constexpr int kBurst = 20000;
  const std::string datagram(1400, 'u');
  asio::ip::udp::socket sender(clientIo, {asio::ip::make_address("127.0.0.12"), 0});
  const asio::ip::udp::endpoint target(asio::ip::make_address("127.0.0.1"), port);
  for (int i = 0; i < kBurst; ++i)
    sender.send_to(asio::buffer(datagram), target);
  ASSERT_TRUE(RunUntil([&] { return Site(1).chunks > 0; }));
  for (int turn = 0; turn < 20; ++turn) {
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
  // Each datagram carries the count as it was queued, so those taken so far
  // tell none of the drops after them; one sent now tells every one.
  sender.send_to(asio::buffer(datagram), target);
  ASSERT_TRUE(RunUntil([&] {
    return Site(1).chunks + watch.Service().udpKernelDrops == kBurst + 1;
  })) << Site(1).chunks
      << " taken, " << watch.Service().udpKernelDrops << " dropped";
  EXPECT_LT(Site(1).chunks, static_cast<std::uint64_t>(kBurst));
}

}  // namespace
}  // namespace pbx::testing
