#include <map>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "intake/sender_report_limit.hpp"
#include "intake_fixture.hpp"
#include "support/call_records.hpp"

namespace pbx::testing {
namespace {

// Datagrams sent before the loop runs wait together in the socket's buffer, so
// the intake takes them several at a time.
using DatagramBatchTest = IntakeFixture;

struct Sender {
  std::string ip;
  std::int32_t site;  // 0: no site has this address
};

TEST_F(DatagramBatchTest, InterleavedSendersInBatchesKeepEachDatagramWithItsOwnSender) {
  settings.lineEnd = "\r\n";  // shows where each chunk ended
  AddUdpSite("3", "127.0.0.13");
  AddUdpSite("4", "127.1.230.4");
  Start();
  // Octets of one, two and three digits, zeros among them.
  const std::vector<Sender> senders = {
      {"127.0.0.13", 3}, {"127.1.230.4", 4}, {"127.100.20.255", 0}, {"127.1.230.4", 4},
      {"127.0.0.99", 0}, {"127.0.0.13", 3},  {"127.0.0.13", 3},
  };
  // Several batches' worth, so that batch boundaries fall everywhere in the pattern.
  constexpr int kDatagrams = 200;
  std::string expected3;
  std::string expected4;
  std::vector<LoggedEntry> expectedErrors;
  // The clock stands still: each unknown sender's first reports of its minute.
  std::map<std::string, int> unknownReports;
  for (int i = 0; i < kDatagrams; ++i) {
    const Sender& sender = senders[i % senders.size()];
    const std::string record = CallRecords(sender.site, i, 1);
    SendDatagram(clientIo, sender.ip, port, record);
    if (sender.site == 3)
      expected3 += LowerAscii(record) + "\r\n";
    else if (sender.site == 4)
      expected4 += LowerAscii(record) + "\r\n";
    else if (++unknownReports[sender.ip] <= SenderReportLimit::kReportsPerMinute)
      expectedErrors.push_back(ErrorEntry("Unknown IP: " + sender.ip, "DataArrival"));
  }
  SendDatagram(clientIo, "127.0.0.13", port, "LAST\r\n");
  expected3 += "last\r\n\r\n";

  EXPECT_TRUE(RunUntilSiteHolds(3, expected3)) << SiteText(3);
  EXPECT_TRUE(RunUntilSiteHolds(4, expected4)) << SiteText(4);
  EXPECT_EQ(Errors(), expectedErrors);
}

TEST_F(DatagramBatchTest, ALineFramedSitesRecordsCutAcrossDatagramsLandWholeBesideAChunkSite) {
  settings.lineEnd = "\r\n";
  AddUdpSite("3", "127.0.0.13");
  AddUdpSite("4", "127.0.0.14");
  SiteOptions line;
  line.framing = Framing::kLine;
  line.lowercase = false;
  sites.entries.push_back({3, "3", "127.0.0.13", true, line});
  sites.entries.push_back({4, "4", "127.0.0.14", true, {}});
  files.Framing().Configure(sites, SiteFraming{});
  Start();
  // Site 3's records each cut in two, the cut wandering through the record;
  // a record's end often shares a datagram with the next one's start, and a
  // NUL-only datagram (padding between records) follows some record ends.
  // Site 4's datagrams come between them. Sent in rounds that a stock receive
  // buffer holds, each taken in several batches.
  constexpr int kRecords = 120;
  const std::string stream3 = CallRecords(3, 0, kRecords);
  std::string expected4;
  std::string carry;
  for (int i = 0; i < kRecords; ++i) {
    const std::string record = CallRecords(3, i, 1);
    const std::size_t cut = 1 + static_cast<std::size_t>(i) * 7 % (record.size() - 1);
    SendDatagram(clientIo, "127.0.0.13", port, carry + record.substr(0, cut));
    carry = record.substr(cut);
    if (i % 3 != 0) {
      SendDatagram(clientIo, "127.0.0.13", port, carry);
      carry.clear();
      if (i % 2 == 0)
        SendDatagram(clientIo, "127.0.0.13", port, std::string(3, '\0'));
    }
    const std::string other = CallRecords(4, i, 1);
    SendDatagram(clientIo, "127.0.0.14", port, other);
    expected4 += LowerAscii(other) + "\r\n";
    if (i % 25 == 24) {
      ASSERT_TRUE(RunUntilSiteHolds(4, expected4)) << "round " << i / 25;
    }
  }
  SendDatagram(clientIo, "127.0.0.13", port, carry);

  EXPECT_TRUE(RunUntilSiteHolds(3, stream3)) << SiteText(3).size() << " of " << stream3.size();
  EXPECT_TRUE(RunUntilSiteHolds(4, expected4)) << SiteText(4).size();
  EXPECT_EQ(Errors(), std::vector<LoggedEntry>{});
}

TEST_F(DatagramBatchTest, TheLargestDatagramArrivesWholeBetweenSmallOnes) {
  settings.lineEnd = "\r\n";
  AddUdpSite("5", "127.0.0.15");
  Start();
  const std::string largest = CallRecords(5, 0, 2000).substr(0, 65507);
  ASSERT_EQ(largest.size(), 65507u);

  SendDatagram(clientIo, "127.0.0.15", port, "BEFORE\r\n");
  SendDatagram(clientIo, "127.0.0.15", port, largest);
  SendDatagram(clientIo, "127.0.0.15", port, "AFTER\r\n");

  const std::string expected = "before\r\n\r\n" + LowerAscii(largest) + "\r\nafter\r\n\r\n";
  EXPECT_TRUE(RunUntilSiteHolds(5, expected)) << SiteText(5).size() << " bytes";
  EXPECT_EQ(Errors(), std::vector<LoggedEntry>{});
}

TEST_F(DatagramBatchTest, ATcpTagThatIsNoNumberIsReportedAtEveryChunkUntilItIsOne) {
  AddTcpSite(1, "127.0.0.11");
  intake.Sockets().SetTag(1, "one");
  Start();
  TcpPeer peer(clientIo, "127.0.0.11", port);

  peer.Send("FIRST\r\n");
  ASSERT_TRUE(RunUntil([&] { return Errors().size() == 1; }));
  peer.Send("SECOND\r\n");
  ASSERT_TRUE(RunUntil([&] { return Errors().size() == 2; }));
  EXPECT_EQ(Errors()[0], Errors()[1]);
  EXPECT_EQ(Errors()[0].message.find("Type mismatch"), 0u) << Errors()[0].message;

  intake.Sockets().SetTag(1, "1");
  peer.Send("THIRD\r\n");
  EXPECT_TRUE(RunUntilSiteHolds(1, "third\r\n")) << SiteText(1);
  EXPECT_EQ(Errors().size(), 2u);
}

}  // namespace
}  // namespace pbx::testing
