// Before the service itself closes a site connection, it reads what the
// connection still holds: nothing the system accepted from an exchange is
// thrown away with the socket.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <system_error>
#include <thread>
#include <vector>

#include "core/text.hpp"
#include "intake_fixture.hpp"
#include "support/call_records.hpp"

namespace pbx::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kSite = 1;
const std::string kSiteIp = "127.0.0.11";

// A small figure: every connection's data must fit the system's buffers, since
// the loop does not run while the test sends.
constexpr int kQueuedConnections = 20;

struct QueuedCase {
  const char* name;
  bool closeEach;
};

class QueuedRequests : public IntakeFixture, public ::testing::WithParamInterface<QueuedCase> {};

// The loop stalled while the site connected, sent one record and (maybe) closed
// again and again: the requests are queued and taken back to back.
TEST_P(QueuedRequests, EachReplacedConnectionIsReadFirstIntoTheSameFile) {
  AddTcpSite(kSite, kSiteIp);
  Start();
  std::vector<std::unique_ptr<TcpPeer>> peers;
  for (int i = 0; i < kQueuedConnections; ++i) {
    peers.push_back(std::make_unique<TcpPeer>(clientIo, kSiteIp, port));
    peers.back()->Send(CallRecords(kSite, i, 1));
    if (GetParam().closeEach)
      peers.back()->Close();
  }

  const std::string expected = LowerAscii(CallRecords(kSite, 0, kQueuedConnections));
  EXPECT_TRUE(RunUntil([&] { return SiteText(kSite) == expected; }, 3s)) << SiteText(kSite);
  EXPECT_EQ(SiteFiles(kSite).size(), 1u);
  EXPECT_EQ(Logged("Connection Request from :").size(), std::size_t(kQueuedConnections));
  // Only the last connection's close is seen as the peer's: the earlier ones
  // were replaced while the site's file stayed open.
  const std::size_t closedEntries = GetParam().closeEach ? 1 : 0;
  if (closedEntries) {
    EXPECT_TRUE(RunUntil([&] { return !files.IsOpen(kSite); }, 3s));
  }
  EXPECT_EQ(Logged(kSiteIp + ":").size(), closedEntries);
  EXPECT_EQ(Errors(), std::vector<LoggedEntry>{});
}

INSTANTIATE_TEST_SUITE_P(Peers, QueuedRequests,
                         ::testing::Values(QueuedCase{"ClosedEach", true},
                                           QueuedCase{"LeftOpen", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Who closes the site connection while it holds unread data.
struct CloserCase {
  const char* name;
  std::function<void(IntakeFixture&, NetworkIntake&)> close;
  // Whether the peer's own close, when the drain reaches it, is handled as the
  // peer's close (file closed, "connection closed." entry).
  bool peerCloseReported;
};
struct DrainCase {
  CloserCase closer;
  bool peerClosedFirst;
};
void PrintTo(const DrainCase& c, std::ostream* os) {
  *os << c.closer.name << (c.peerClosedFirst ? ", after the peer's close" : "");
}

class ServiceCloses : public IntakeFixture, public ::testing::WithParamInterface<DrainCase> {};

TEST_P(ServiceCloses, WhatTheConnectionHoldsIsWrittenFirstAndThePeerSeesAnOrderlyClose) {
  const DrainCase& c = GetParam();
  AddTcpSite(kSite, kSiteIp);
  Start();
  TcpPeer peer(clientIo, kSiteIp, port);
  peer.Send(CallRecords(kSite, 0, 1));
  ASSERT_TRUE(RunUntilSiteHolds(kSite, LowerAscii(CallRecords(kSite, 0, 1))));

  // Sent while the loop is busy elsewhere: it is still in the system's buffer.
  peer.Send(CallRecords(kSite, 1, 300));
  if (c.peerClosedFirst)
    peer.ShutdownSend();
  c.closer.close(*this, intake);

  const std::string landed = SiteText(kSite);
  EXPECT_TRUE(landed == LowerAscii(CallRecords(kSite, 0, 301)))
      << std::count(landed.begin(), landed.end(), '\n') << " of 301 records landed";
  ASSERT_TRUE(RunUntil([&] { return peer.SawClose(); }, 3s));
  EXPECT_FALSE(peer.SawReset()) << "unread data makes the system reset the connection";
  const bool reported = c.peerClosedFirst && c.closer.peerCloseReported;
  EXPECT_EQ(Logged(kSiteIp + ":").size(), reported ? 1u : 0u);
  EXPECT_EQ(files.IsOpen(kSite), !reported);
  EXPECT_EQ(Errors(), std::vector<LoggedEntry>{});
}

const CloserCase kPeriodicDisconnect{
    "PeriodicDisconnect",
    [](IntakeFixture&, NetworkIntake& intake) { intake.DisconnectTimerTick(1); }, true};
const CloserCase kDisconnectAll{
    "DisconnectAll", [](IntakeFixture&, NetworkIntake& intake) { intake.DisconnectAll(); }, true};
const CloserCase kShutdown{"Shutdown",
                           [](IntakeFixture&, NetworkIntake& intake) { intake.Shutdown(); }, false};

INSTANTIATE_TEST_SUITE_P(
    Closers, ServiceCloses,
    ::testing::Values(DrainCase{kPeriodicDisconnect, false}, DrainCase{kPeriodicDisconnect, true},
                      DrainCase{kDisconnectAll, false}, DrainCase{kDisconnectAll, true},
                      DrainCase{kShutdown, false}, DrainCase{kShutdown, true}),
    [](const auto& info) {
      return std::string(info.param.closer.name) +
             (info.param.peerClosedFirst ? "AfterThePeersClose" : "WhileThePeerKeepsItOpen");
    });

using QueuedAtCloseTest = IntakeFixture;

// The site connected and sent while the loop was busy: its request is still in
// the listener's queue when the periodic disconnect closes the listener.
TEST_F(QueuedAtCloseTest, ARequestStillQueuedIsTakenAndReadBeforeTheListenerCloses) {
  AddTcpSite(kSite, kSiteIp);
  Start();
  TcpPeer peer(clientIo, kSiteIp, port);
  peer.Send(CallRecords(kSite, 0, 3));

  intake.DisconnectTimerTick(1);

  EXPECT_EQ(SiteText(kSite), LowerAscii(CallRecords(kSite, 0, 3)));
  ASSERT_TRUE(RunUntil([&] { return peer.SawClose(); }, 3s));
  EXPECT_FALSE(peer.SawReset());
  EXPECT_EQ(
      Logged("Connection Request from :"),
      (std::vector<LoggedEntry>{
          {4, 110, "Connection Request from :" + kSiteIp + ":" + std::to_string(peer.Port())}}));
  EXPECT_EQ(Errors(), std::vector<LoggedEntry>{});
  // Listening again: the next connection is taken as ever.
  TcpPeer again(clientIo, kSiteIp, port);
  again.Send(CallRecords(kSite, 3, 1));
  EXPECT_TRUE(RunUntilSiteHolds(kSite, LowerAscii(CallRecords(kSite, 0, 4))));
}

using DrainBoundTest = IntakeFixture;

// An exchange that writes without a pause keeps its connection's buffer full:
// the drain stops at its bound and the disconnect goes on.
TEST_F(DrainBoundTest, ASenderThatNeverPausesCannotHoldTheDisconnect) {
  // Far more than any bound: a drain without one would read until the sender
  // gives up.
  constexpr std::size_t kBudget = std::size_t(1) << 30;
  constexpr std::size_t kBlock = 64 * 1024;
  AddTcpSite(kSite, kSiteIp);
  Start();
  asio::io_context senderIo;
  TcpPeer peer(senderIo, kSiteIp, port);
  ASSERT_TRUE(RunUntil([&] { return !Logged("Connection Request from :").empty(); }));
  std::atomic<std::size_t> sent{0};
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    const std::string block(kBlock, 'B');
    try {
      while (!stop && sent < kBudget) {
        peer.Send(block);
        sent += kBlock;
      }
    } catch (const std::system_error&) {
      // The collector closed the connection: the sender ends.
    }
  });
  ASSERT_TRUE(RunUntil([&] { return sent > 8 * kBlock; }));

  intake.DisconnectTimerTick(1);
  const std::size_t sentAtClose = sent;
  stop = true;
  sender.join();

  EXPECT_LT(sentAtClose, kBudget) << "the drain read until the sender gave up";
}

using PeerCloseTest = IntakeFixture;

// The site's file lost its name while open: its close fails. The peer's close is
// still logged and the socket still closed, not left half open.
TEST_F(PeerCloseTest, AFileThatFailsToCloseIsReportedAndTheConnectionStillCloses) {
  AddTcpSite(kSite, kSiteIp);
  Start();
  TcpPeer peer(clientIo, kSiteIp, port);
  peer.Send(CallRecords(kSite, 0, 1));
  ASSERT_TRUE(RunUntilSiteHolds(kSite, LowerAscii(CallRecords(kSite, 0, 1))));
  for (const auto& name : SiteFiles(kSite))
    std::filesystem::remove(data.Path() / name);

  peer.ShutdownSend();

  EXPECT_TRUE(RunUntil([&] { return peer.SawClose(); }, 3s)) << "the socket stays half open";
  EXPECT_EQ(Logged(kSiteIp + ":"),
            (std::vector<LoggedEntry>{
                {4, 110, kSiteIp + ":" + std::to_string(peer.Port()) + " connection closed."}}));
  EXPECT_EQ(Errors(), std::vector<LoggedEntry>{ErrorEntry(
                          "Output file of site 1 was removed while it was open", "Socket Close")});
  EXPECT_FALSE(files.IsOpen(kSite));
}

}  // namespace
}  // namespace pbx::testing
