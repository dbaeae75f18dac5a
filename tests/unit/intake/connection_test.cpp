#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include <system_error>

#include <asio/error.hpp>

#include "core/text.hpp"
#include "intake_fixture.hpp"
#include "support/build_sanitizers.hpp"
#include "support/call_records.hpp"

namespace pbx::testing {
namespace {

using ConnectionTest = IntakeFixture;

// Gives the "ip:port" form used in log entries. The port is the peer's own end of the connection,
// so it differs from run to run; tests also ask for it after Close.
std::string Peer(const std::string& ip, const TcpPeer& peer) {
  return ip + ":" + std::to_string(peer.Port());
}

const LoggedEntry kMisconfiguration{
    2, 108,
    "This may happen cause of misconfiguration.\r\n"
    "Service waits for a UDP connection, but a TCP connection request comes from your PBX.\r\n"
    "Check TCP/UDP settings in pbxcollector.ini file."};

// The peer sends nothing, so the refusal rests on its address alone. Comparing the whole log also
// proves the order of the two entries and that no third one is written.
TEST_F(ConnectionTest, AnUnknownPeerIsRefusedAndClosedAtOnce) {
  AddTcpSite(1, "127.0.0.11");
  Start();

  TcpPeer stranger(clientIo, "127.0.0.99", port);

  ASSERT_TRUE(RunUntil([&] { return stranger.SawClose(); }));
  const std::string peer = Peer("127.0.0.99", stranger);
  EXPECT_EQ(log.entries, (std::vector<LoggedEntry>{
                             {4, 110, "Connection Request from :" + peer},
                             {2, 110, "Connection request refused: " + peer},
                         }));
  EXPECT_TRUE(FileNames(data.Path()).empty());
}

TEST_F(ConnectionTest, ASecondConnectionOfASiteReplacesTheFirstAndWritesToTheSameFile) {
  AddTcpSite(1, "127.0.0.11");
  Start();
  TcpPeer first(clientIo, "127.0.0.11", port);
  first.Send(CallRecords(1, 0, 1));
  // Waiting here fixes the order in the file: the first record is written before the second
  // connection exists.
  ASSERT_TRUE(RunUntilSiteHolds(1, LowerAscii(CallRecords(1, 0, 1))));

  TcpPeer second(clientIo, "127.0.0.11", port);
  second.Send(CallRecords(1, 1, 1));

  // Records 0 and 1 came over different connections, yet the file must read like one run of two
  // records.
  EXPECT_TRUE(RunUntilSiteHolds(1, LowerAscii(CallRecords(1, 0, 2)))) << SiteText(1);
  EXPECT_TRUE(RunUntil([&] { return first.SawClose(); }));
  EXPECT_EQ(SiteFiles(1).size(), 1u);
  EXPECT_EQ(Logged("Connection Request from :").size(), 2u);
  // Closing entries start with the peer's address, so an empty result for that prefix means the
  // replaced connection ended without one.
  EXPECT_EQ(Logged("127.0.0.11:").size(), 0u) << "no connection closed entry";
  EXPECT_TRUE(files.IsOpen(1));
}

TEST_F(ConnectionTest, ThePeersCloseClosesTheSitesFileAndTheNextChunkOpensANewOne) {
  AddTcpSite(1, "127.0.0.11");
  Start();
  TcpPeer first(clientIo, "127.0.0.11", port);
  first.Send("FIRST\r\n");
  ASSERT_TRUE(RunUntilSiteHolds(1, "first\r\n"));

  first.Close();

  const std::string closed = Peer("127.0.0.11", first) + " connection closed.";
  ASSERT_TRUE(RunUntilLogged(4, 110, closed));
  EXPECT_EQ(Logged(closed), (std::vector<LoggedEntry>{{4, 110, closed}}));
  EXPECT_EQ(Logged(closed)[0].site, 1);
  EXPECT_EQ(Logged("Connection Request from :127.0.0.11:")[0].site, 1);
  EXPECT_FALSE(files.IsOpen(1));

  TcpPeer again(clientIo, "127.0.0.11", port);
  again.Send("SECOND\r\n");
  ASSERT_TRUE(RunUntil([&] { return SiteFiles(1).size() == 2 && files.IsOpen(1); }));
  ASSERT_TRUE(RunUntil([&] {
    const auto names = SiteFiles(1);
    std::vector<std::string> texts;
    for (const auto& name : names)
      texts.push_back(ReadFile(data.Path() / name));
    std::sort(texts.begin(), texts.end());
    return texts == std::vector<std::string>{"first\r\n", "second\r\n"};
  }));
  EXPECT_EQ(Errors(), std::vector<LoggedEntry>{});
}

TEST_F(ConnectionTest, APeerThatClosesWithoutDataLeavesOnlyTheEntry) {
  AddTcpSite(1, "127.0.0.11");
  Start();
  TcpPeer quiet(clientIo, "127.0.0.11", port);
  // Makes sure the request was accepted before the peer closes. No file may appear, because a file
  // is opened by the first chunk and not by the connection.
  ASSERT_TRUE(RunUntilLogged(4, 110, "Connection Request from :"));

  quiet.Close();

  ASSERT_TRUE(RunUntilLogged(4, 110, Peer("127.0.0.11", quiet) + " connection closed."));
  EXPECT_TRUE(FileNames(data.Path()).empty());
  EXPECT_EQ(Errors(), std::vector<LoggedEntry>{});
}

// Unlike an orderly close, a reset keeps the file open and writes a warning with host and port
// instead of the "connection closed" entry.
TEST_F(ConnectionTest, AResetIsWarnedOfAndLeavesTheSitesFileOpen) {
  AddTcpSite(1, "127.0.0.11");
  Start();
  TcpPeer peer(clientIo, "127.0.0.11", port);
  peer.Send("BEFORE\r\n");
  ASSERT_TRUE(RunUntilSiteHolds(1, "before\r\n"));
  const std::int32_t peerPort = peer.Port();

  peer.Reset();

  // Taken from the error code itself, because the wording of system errors depends on the
  // platform.
  const std::string description = std::error_code(asio::error::connection_reset).message();
  ASSERT_TRUE(RunUntilLogged(2, 108, description));
  EXPECT_EQ(
      Logged(description),
      (std::vector<LoggedEntry>{
          {2, 108, description + "\r\nHost: 127.0.0.11\r\nPort: " + std::to_string(peerPort)}}));
  ASSERT_FALSE(ui.infoTexts.empty());
  EXPECT_EQ(ui.infoTexts.back(), description);
  EXPECT_TRUE(files.IsOpen(1));
  EXPECT_EQ(Logged("127.0.0.11:").size(), 0u) << "no connection closed entry";

  // The site's next connection goes on into the same file.
  TcpPeer again(clientIo, "127.0.0.11", port);
  again.Send("AFTER\r\n");
  EXPECT_TRUE(RunUntilSiteHolds(1, "before\r\nafter\r\n")) << SiteText(1);
  EXPECT_EQ(SiteFiles(1).size(), 1u);
}

// `key` is the key the UDP site is registered under, and `error` the message that a TCP request
// from that site's address must produce for it.
struct UdpSiteCase {
  const char* key;
  const char* error;
};

class TcpRequestOfAUdpSite : public IntakeFixture,
                             public ::testing::WithParamInterface<UdpSiteCase> {};

TEST_P(TcpRequestOfAUdpSite, IsReportedAsMisconfigurationAndClosedWhileTheListenerGoesOn) {
  AddTcpSite(1, "127.0.0.11");
  AddUdpSite(GetParam().key, "127.0.0.20");
  Start();

  TcpPeer udpSite(clientIo, "127.0.0.20", port);

  ASSERT_TRUE(RunUntil([&] { return udpSite.SawClose(); })) << "key " << GetParam().key;
  // Three entries in this order: the request, the error caused by the key, and then the advice
  // about the settings. The error must not keep the advice from being logged or the peer from
  // being closed.
  EXPECT_EQ(log.entries, (std::vector<LoggedEntry>{
                             {4, 110, "Connection Request from :" + Peer("127.0.0.20", udpSite)},
                             ErrorEntry(GetParam().error, "Connection Request"),
                             kMisconfiguration,
                         }))
      << "key " << GetParam().key;

  // The listener itself was neither closed nor handed the request.
  TcpPeer tcpSite(clientIo, "127.0.0.11", port);
  tcpSite.Send("STILL,LISTENING\r\n");
  EXPECT_TRUE(RunUntilSiteHolds(1, "still,listening\r\n"));
}

// Each key fails in its own way: 0 names the listener, 7 and -3 name no element, and "abc" is not
// a number.
INSTANTIATE_TEST_SUITE_P(
    Keys, TcpRequestOfAUdpSite,
    ::testing::Values(
        UdpSiteCase{"0", "Socket element 0 is the listener and takes no site's connection"},
        UdpSiteCase{"7", "Socket element 7 does not exist"},
        UdpSiteCase{"-3", "Socket element -3 does not exist"}, UdpSiteCase{"abc", "Type mismatch"}),
    [](const auto& info) {
      // GoogleTest allows letters, digits and underscores in these names, so the minus sign of
      // "-3" has to be spelled out.
      std::string name = info.param.key;
      return name == "-3" ? std::string("Minus3") : "Key" + name;
    });

// The number the process's next descriptor would get.
rlim_t LowestFreeDescriptor() {
  // POSIX has dup return the lowest unused number; closing it again leaves that number free.
  const int probe = ::dup(0);
  ::close(probe);
  return static_cast<rlim_t>(probe);
}

TEST_F(ConnectionTest, OutOfDescriptorsTheListenerWarnsPausesAndListensOn) {
  if (BuiltWithSanitizer("undefined") || BuiltWithSanitizer("vptr")) {
    GTEST_SKIP() << "UBSan's vptr check tests that memory is readable through a pipe of its "
                    "own; with every descriptor used up on purpose it reports a false "
                    "\"invalid vptr\"";
  }
  AddTcpSite(1, "127.0.0.11");
  Start();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Queued by the system before the process runs out of descriptors.
  TcpPeer waiting(clientIo, "127.0.0.11", port);
  rlimit exhausted = saved;
  // The soft limit is one above the highest number allowed. If the probe returns 12, a limit of 12
  // permits 0 to 11, which are all in use, so nothing new can be opened while existing descriptors
  // go on working.
  exhausted.rlim_cur = LowestFreeDescriptor();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &exhausted), 0);

  const std::string description = std::error_code(asio::error::no_descriptors).message();
  const bool warned = RunUntilLogged(2, 108, description);
  // Restored before `warned` is asserted: a failed ASSERT leaves the test at once, and the process
  // would stay without descriptors for the tests after it.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(warned);
  // No peer is known for a request the system could not hand over.
  EXPECT_EQ(Logged(description).front(),
            (LoggedEntry{2, 108, description + "\r\nHost: \r\nPort: 0"}));
  ASSERT_FALSE(ui.infoTexts.empty());
  EXPECT_EQ(ui.infoTexts.back(), description);

  // Once descriptors are free again the queued request is taken.
  ASSERT_TRUE(RunUntilLogged(4, 110, "Connection Request from :" + Peer("127.0.0.11", waiting)));
  waiting.Send("TAKEN\r\n");
  EXPECT_TRUE(RunUntilSiteHolds(1, "taken\r\n"));
  EXPECT_EQ(Errors(), std::vector<LoggedEntry>{});
}

}  // namespace
}  // namespace pbx::testing
