// The limit on the reports that senders outside the site table cause, through
// real sockets: the first reports of a minute as ever, then one summary.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "intake/sender_report_limit.hpp"
#include "intake_fixture.hpp"
#include "support/call_records.hpp"

namespace pbx::testing {
namespace {

using namespace std::chrono_literals;
using SenderReportLimitIntakeTest = IntakeFixture;

constexpr int kFirst = SenderReportLimit::kReportsPerMinute;

// Longer than the intake's look at held reports, which is every second.
constexpr auto kSummaryLook = 1500ms;
// A summary of an unknown sender's datagrams has an id of its own; its first
// reports are the classic error reports.
constexpr std::int32_t kSummaryId = EventIdOf(EventKind::kUnknownSendersSummary);

std::vector<LoggedEntry> Exactly(const std::vector<LoggedEntry>& entries,
                                 std::string_view message) {
  std::vector<LoggedEntry> found;
  for (const auto& e : entries) {
    if (e.message == message)
      found.push_back(e);
  }
  return found;
}

TEST_F(SenderReportLimitIntakeTest, AFloodOfDatagramsGivesTenReportsThenOneSummary) {
  settings.lineEnd = "\r\n";
  AddUdpSite("3", "127.0.0.13");
  Start();
  constexpr int kRounds = 20;
  constexpr int kPerRound = 25;
  std::string expected;
  // In rounds, each closed by a datagram of the known site, so that the socket's
  // buffer never overflows and the loop has taken every datagram sent.
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kPerRound; ++i)
      SendDatagram(clientIo, "127.0.0.9", port, "STRANGER\r\n");
    const std::string record = CallRecords(3, round, 1);
    SendDatagram(clientIo, "127.0.0.13", port, record);
    expected += LowerAscii(record) + "\r\n";
    ASSERT_TRUE(RunUntilSiteHolds(3, expected)) << "round " << round;
  }
  const LoggedEntry report = ErrorEntry("Unknown IP: 127.0.0.9", "DataArrival");
  EXPECT_EQ(Errors(), std::vector<LoggedEntry>(kFirst, report));

  limitClock.Step(59s);
  io.run_for(kSummaryLook);
  EXPECT_EQ(Errors().size(), std::size_t(kFirst)) << "summary before the minute ended";

  limitClock.Step(1s);
  const LoggedEntry summary =
      ErrorEntry("Unknown IP: 127.0.0.9: " + std::to_string(kRounds * kPerRound - kFirst) +
                     " more datagrams in the last 60 seconds",
                 "DataArrival", kSummaryId);
  ASSERT_TRUE(RunUntil([&] { return Errors().size() > std::size_t(kFirst); }));
  EXPECT_EQ(Errors().back(), summary);

  // The sender has stopped: its next minute has nothing to say.
  limitClock.Step(60s);
  io.run_for(kSummaryLook);
  EXPECT_EQ(Errors().size(), std::size_t(kFirst + 1));
  // The known site lost nothing and no file holds the stranger's text.
  EXPECT_EQ(SiteText(3), expected);
  EXPECT_EQ(FileNames(data.Path()).size(), 1u);
}

TEST_F(SenderReportLimitIntakeTest, AfterAMinuteAStrangerIsReportedAgain) {
  Start();
  for (int i = 0; i < kFirst + 3; ++i)
    SendDatagram(clientIo, "127.0.0.9", port, "STRANGER\r\n");
  SendDatagram(clientIo, "127.0.0.8", port, "OTHER\r\n");
  ASSERT_TRUE(RunUntil([&] { return !Logged("Unknown IP: 127.0.0.8").empty(); }));
  limitClock.Step(60s);
  SendDatagram(clientIo, "127.0.0.9", port, "STRANGER\r\n");

  // The ended minute's summary, then the new minute's first report.
  ASSERT_TRUE(RunUntil([&] { return Errors().size() == std::size_t(kFirst + 3); }));
  const auto errors = Errors();
  EXPECT_EQ(errors[kFirst + 1],
            ErrorEntry("Unknown IP: 127.0.0.9: 3 more datagrams in the last 60 seconds",
                       "DataArrival", kSummaryId));
  EXPECT_EQ(errors[kFirst + 2], ErrorEntry("Unknown IP: 127.0.0.9", "DataArrival"));
}

TEST_F(SenderReportLimitIntakeTest, TheEndOfTheServiceWritesWhatIsStillHeld) {
  Start();
  for (int i = 0; i < kFirst + 5; ++i)
    SendDatagram(clientIo, "127.0.0.9", port, "STRANGER\r\n");
  SendDatagram(clientIo, "127.0.0.8", port, "OTHER\r\n");
  ASSERT_TRUE(RunUntil([&] { return !Logged("Unknown IP: 127.0.0.8").empty(); }));
  limitClock.Step(20s);

  intake.ReportHeldSummaries();

  EXPECT_EQ(Errors().back(),
            ErrorEntry("Unknown IP: 127.0.0.9: 5 more datagrams in the last 20 seconds",
                       "DataArrival", kSummaryId));
}

TEST_F(SenderReportLimitIntakeTest,
       RefusedRequestsGiveTenPairsThenOneSummaryAndASiteIsNeverLimited) {
  AddTcpSite(1, "127.0.0.11");
  Start();
  constexpr int kStrangers = 15;
  constexpr int kSiteRequests = kFirst + 5;
  std::vector<std::unique_ptr<TcpPeer>> peers;
  for (int i = 0; i < kStrangers; ++i)
    peers.push_back(std::make_unique<TcpPeer>(clientIo, "127.0.0.99", port));
  // Requests are taken in order: the site's last one is the last of all.
  for (int i = 0; i < kSiteRequests; ++i)
    peers.push_back(std::make_unique<TcpPeer>(clientIo, "127.0.0.11", port));
  peers.back()->Send("DONE\r\n");
  ASSERT_TRUE(RunUntilSiteHolds(1, "done\r\n")) << SiteText(1);

  for (int i = 0; i < kStrangers; ++i) {
    const std::string peer = "127.0.0.99:" + std::to_string(peers[i]->Port());
    const std::size_t expected = i < kFirst ? 1 : 0;
    EXPECT_EQ(Exactly(log.entries, "Connection Request from :" + peer).size(), expected) << peer;
    EXPECT_EQ(Exactly(log.entries, "Connection request refused: " + peer).size(), expected) << peer;
  }
  EXPECT_EQ(Logged("Connection Request from :127.0.0.11:").size(), std::size_t(kSiteRequests));

  limitClock.Step(60s);
  ASSERT_TRUE(RunUntilLogged(2, EventIdOf(EventKind::kRefusedRequestsSummary),
                             "Connection requests refused from "));
  EXPECT_EQ(Logged("Connection requests refused from "),
            (std::vector<LoggedEntry>{
                {2, EventIdOf(EventKind::kRefusedRequestsSummary),
                 "Connection requests refused from 127.0.0.99: 5 more in the last 60 seconds"}}));
  EXPECT_EQ(Errors(), std::vector<LoggedEntry>{});
}

}  // namespace
}  // namespace pbx::testing
