#include <memory>
#include <vector>

#include <asio/ip/address.hpp>

#include "core/text.hpp"
#include "intake_fixture.hpp"

namespace pbx::testing {
namespace {

using PeriodicDisconnectTest = IntakeFixture;

TEST_F(PeriodicDisconnectTest, ClosesEveryTcpSocketLeavesFilesOpenAndUdpReceivingAndListensAgain) {
  AddTcpSite(1, "127.0.0.11");
  AddTcpSite(2, "127.0.0.12");  // never connected: closed all the same
  AddUdpSite("3", "127.0.0.13");
  Start();
  TcpPeer before(clientIo, "127.0.0.11", port);
  before.Send("BEFORE\r\n");
  ASSERT_TRUE(RunUntilSiteHolds(1, "before\r\n"));
  // Taken once the line has arrived, so the entries for accepting the connection are already
  // counted and any growth comes from the tick.
  const auto entriesBefore = log.entries.size();

  intake.DisconnectTimerTick(1);

  ASSERT_TRUE(RunUntil([&] { return before.SawClose(); }));
  EXPECT_EQ(log.entries.size(), entriesBefore) << "no entry of its own, no connection closed";
  EXPECT_TRUE(files.IsOpen(1));
  SendDatagram(clientIo, "127.0.0.13", port, "UDP,STILL\r\n");
  EXPECT_TRUE(RunUntilSiteHolds(3, "udp,still\r\n"));

  // Listening again at once on the same port; the data goes on into the same file.
  TcpPeer after(clientIo, "127.0.0.11", port);
  after.Send("AFTER\r\n");
  EXPECT_TRUE(RunUntilSiteHolds(1, "before\r\nafter\r\n")) << SiteText(1);
  EXPECT_EQ(SiteFiles(1).size(), 1u);
  EXPECT_EQ(Errors(), std::vector<LoggedEntry>{});
}

struct TickCase {
  std::int32_t disconnectInterval;
  int ticks;
  std::vector<int> firings;
};

class DisconnectTicks : public IntakeFixture, public ::testing::WithParamInterface<TickCase> {};

// At each tick a site is connected; whether the tick dropped it shows which
// ticks fired.
TEST_P(DisconnectTicks, FireFirstAtTheIntervalThenEveryIntervalPlusOne) {
  AddTcpSite(1, "127.0.0.11");
  Start();
  std::unique_ptr<TcpPeer> peer;
  std::vector<int> firings;
  for (int tick = 1; tick <= GetParam().ticks; ++tick) {
    if (!peer) {
      peer = std::make_unique<TcpPeer>(clientIo, "127.0.0.11", port);
      const std::string line = "TICK" + std::to_string(tick) + "\r\n";
      peer->Send(line);
      ASSERT_TRUE(RunUntil([&] { return SiteText(1).ends_with(LowerAscii(line)); }));
    }
    intake.DisconnectTimerTick(GetParam().disconnectInterval);
    const std::string probe = "PROBE" + std::to_string(tick) + "\r\n";
    peer->Send(probe);
    // Either the probe lands (the connection stayed) or the peer sees the close.
    ASSERT_TRUE(
        RunUntil([&] { return SiteText(1).ends_with(LowerAscii(probe)) || peer->SawClose(); }));
    if (peer->SawClose()) {
      firings.push_back(tick);
      peer.reset();
    }
  }
  EXPECT_EQ(firings, GetParam().firings);
  EXPECT_EQ(Errors(), std::vector<LoggedEntry>{});
}

INSTANTIATE_TEST_SUITE_P(Intervals, DisconnectTicks,
                         ::testing::Values(TickCase{1, 6, {1, 3, 5}}, TickCase{3, 8, {3, 7}}),
                         [](const auto& info) {
                           return "Interval" + std::to_string(info.param.disconnectInterval);
                         });

TEST_F(PeriodicDisconnectTest,
       AFailingListenIsReportedAndTheListenerStaysClosedUntilTheNextFiring) {
  AddTcpSite(1, "127.0.0.11");
  Start();
  // Another program holds the port the listener is to use next.
  const std::uint16_t taken = FreePort();
  auto holder = std::make_unique<asio::ip::tcp::acceptor>(
      clientIo, asio::ip::tcp::endpoint(asio::ip::address_v4::any(), taken));
  intake.Sockets().SetListenerPort(taken);

  // The first tick fires: the old listener goes even though the new listen fails, so the intake
  // serves neither port afterwards.
  intake.DisconnectTimerTick(1);

  const std::string description = "Listen on port " + std::to_string(taken) + ": " +
                                  std::error_code(asio::error::address_in_use).message();
  EXPECT_EQ(Errors(), std::vector<LoggedEntry>{ErrorEntry(description, "Disconnect (Timer)")});
  EXPECT_THROW(TcpPeer(clientIo, "127.0.0.11", port), std::system_error) << "nothing listens";

  holder.reset();
  intake.DisconnectTimerTick(1);  // tick 2 of the cycle: no firing
  EXPECT_THROW(TcpPeer(clientIo, "127.0.0.11", taken), std::system_error);
  intake.DisconnectTimerTick(1);  // the next firing
  TcpPeer peer(clientIo, "127.0.0.11", taken);
  peer.Send("BACK\r\n");
  EXPECT_TRUE(RunUntilSiteHolds(1, "back\r\n"));
  // Still the one error from the first firing: the successful one adds none.
  EXPECT_EQ(Errors().size(), 1u);
}

}  // namespace
}  // namespace pbx::testing
