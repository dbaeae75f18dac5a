#include <sys/resource.h>

#include <thread>

#include <asio/ip/address.hpp>

#include "core/text.hpp"
#include "intake_fixture.hpp"
#include "support/call_records.hpp"

namespace pbx::testing {
namespace {

using DataArrivalTest = IntakeFixture;

TEST_F(DataArrivalTest, DataOfTwoTcpSitesAndOneUdpSiteLandsInEachSitesOwnFile) {
  AddTcpSite(1, "127.0.0.11");
  AddTcpSite(2, "127.0.0.12");
  AddUdpSite("3", "127.0.0.13");
  Start();

  TcpPeer one(clientIo, "127.0.0.11", port);
  TcpPeer two(clientIo, "127.0.0.12", port);
  one.Send(CallRecords(1, 0, 3));
  two.Send(CallRecords(2, 0, 2));
  // Records 0 and 1 travel in separate datagrams but are expected as one run, which fails if they
  // are swapped or anything is put between them.
  SendDatagram(clientIo, "127.0.0.13", port, CallRecords(3, 0, 1));
  SendDatagram(clientIo, "127.0.0.13", port, CallRecords(3, 1, 1));

  EXPECT_TRUE(RunUntilSiteHolds(1, LowerAscii(CallRecords(1, 0, 3)))) << SiteText(1);
  EXPECT_TRUE(RunUntilSiteHolds(2, LowerAscii(CallRecords(2, 0, 2)))) << SiteText(2);
  // Datagrams are written in the order they came.
  EXPECT_TRUE(RunUntilSiteHolds(3, LowerAscii(CallRecords(3, 0, 2)))) << SiteText(3);
  EXPECT_EQ(FileNames(data.Path()).size(), 3u);
  EXPECT_EQ(Errors(), std::vector<LoggedEntry>{});
}

// The site has no TCP connection here; its address alone is enough to route the datagram to it.
TEST_F(DataArrivalTest, ADatagramFromATcpSitesAddressGoesToThatSite) {
  AddTcpSite(4, "127.0.0.14");
  Start();

  SendDatagram(clientIo, "127.0.0.14", port, "VIA,UDP\r\n");

  EXPECT_TRUE(RunUntilSiteHolds(4, "via,udp\r\n")) << SiteText(4);
  EXPECT_EQ(Errors(), std::vector<LoggedEntry>{});
}

TEST_F(DataArrivalTest, ADatagramFromAnUnknownAddressIsReportedAndDropped) {
  AddUdpSite("3", "127.0.0.13");
  Start();

  SendDatagram(clientIo, "127.0.0.98", port, "STRANGER\r\n");
  // Sent after the stranger's datagram on purpose: once this text is in the file, the earlier
  // datagram has been dealt with, and the checks below need no waiting time of their own.
  SendDatagram(clientIo, "127.0.0.13", port, "KNOWN\r\n");

  ASSERT_TRUE(RunUntilSiteHolds(3, "known\r\n"));
  EXPECT_EQ(Errors(),
            std::vector<LoggedEntry>{ErrorEntry("Unknown IP: 127.0.0.98", "DataArrival")});
  EXPECT_EQ(FileNames(data.Path()).size(), 1u);
}

TEST_F(DataArrivalTest, DatagramsOfSeveralSitesTakenTogetherLandEachInItsSitesFileInOrder) {
  AddUdpSite("5", "127.0.0.15");
  AddUdpSite("6", "127.0.0.16");
  AddUdpSite("7", "127.0.0.17");
  Start();

  // Sent before the loop runs, so that they wait in the socket and are taken
  // in batches, interleaved, with a stranger among them.
  const std::string sources[] = {"127.0.0.15", "127.0.0.16", "127.0.0.17"};
  for (int index = 0; index < 30; ++index) {
    // The remainder picks the site and the quotient the record: index 10 sends record 3 of site 6.
    // Thirty datagrams thus give each of the three sites records 0 to 9 in order.
    SendDatagram(clientIo, sources[index % 3], port, CallRecords(5 + index % 3, index / 3, 1));
    if (index == 10)
      SendDatagram(clientIo, "127.0.0.99", port, "STRANGER\r\n");
  }

  for (int site = 5; site <= 7; ++site)
    EXPECT_TRUE(RunUntilSiteHolds(site, LowerAscii(CallRecords(site, 0, 10)))) << SiteText(site);
  EXPECT_EQ(Errors(),
            std::vector<LoggedEntry>{ErrorEntry("Unknown IP: 127.0.0.99", "DataArrival")});
  EXPECT_EQ(FileNames(data.Path()).size(), 3u);
}

TEST_F(DataArrivalTest, ALineTheNetworkDeliversInTwoPiecesGivesTwoChunks) {
  settings.lineEnd = "\r\n";
  AddTcpSite(1, "127.0.0.11");
  Start();
  TcpPeer one(clientIo, "127.0.0.11", port);

  one.Send("S1,REC1,2024");
  ASSERT_TRUE(RunUntilSiteHolds(1, "s1,rec1,2024\r\n")) << SiteText(1);
  one.Send("0131,EXT1\r\n");

  // The terminator after each chunk shows where the first one ended.
  EXPECT_TRUE(RunUntilSiteHolds(1, "s1,rec1,2024\r\n0131,ext1\r\n\r\n")) << SiteText(1);
}

TEST_F(DataArrivalTest, ABulkOfSeveralChunksArrivesWholeAndInOrder) {
  AddTcpSite(1, "127.0.0.11");
  Start();
  TcpPeer one(clientIo, "127.0.0.11", port);
  // More than one chunk takes: the rest must follow without further data.
  const std::string bulk = CallRecords(1, 0, 60000);
  // Records here are 49 to 55 bytes long, so 60000 of them make about 3.28 million bytes against
  // 3,145,728 for 3 MiB. A shorter record or a lower count soon falls below that.
  ASSERT_GT(bulk.size(), 3u * 1024u * 1024u);
  // Sent from a thread of its own, because a blocking send of this size fills the socket buffers
  // and can finish only while this thread runs the loop that empties them.
  std::thread sender([&] { one.Send(bulk); });
  const std::string expected = LowerAscii(bulk);
  const bool whole = RunUntil([&] { return SiteText(1).size() >= expected.size(); });
  // Joined before the assertion, since leaving the test with a joinable std::thread would
  // terminate the process.
  sender.join();
  ASSERT_TRUE(whole);
  // Compared as a plain condition, so a mismatch does not print two texts of over 3 MB.
  EXPECT_TRUE(SiteText(1) == expected);
}

// Every TCP site connected at once, plus datagrams, on the one loop.
TEST_F(DataArrivalTest, NineHundredNinetyNineTcpSitesAtOnceAndAUdpSite) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Comes to 3097. The soft limit may be raised as far as the hard one, so the test is skipped
  // only if the hard limit is lower than this.
  constexpr rlim_t kNeeded = 3 * 999 + 100;  // peers, site sockets, files
  if (limit.rlim_cur < kNeeded) {
    if (limit.rlim_max < kNeeded)
      GTEST_SKIP() << "descriptor limit " << limit.rlim_max;
    limit.rlim_cur = kNeeded;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  auto address = [](int site) {
    return "127.0." + std::to_string(1 + site / 250) + "." + std::to_string(1 + site % 250);
  };
  for (std::int16_t site = 1; site <= 999; ++site)
    AddTcpSite(site, address(site));
  AddUdpSite("0", "127.0.0.200");
  Start();

  std::vector<std::unique_ptr<TcpPeer>> peers;
  for (int site = 1; site <= 999; ++site) {
    peers.push_back(std::make_unique<TcpPeer>(clientIo, address(site), port));
  }
  for (int site = 1; site <= 999; ++site)
    peers[site - 1]->Send(CallRecords(site, 0, 2));
  SendDatagram(clientIo, "127.0.0.200", port, CallRecords(0, 0, 1));

  // Counts files first, 999 for TCP and one for UDP, which is cheaper than reading all the texts
  // on each pass; the contents are checked afterwards.
  const bool all =
      RunUntil([&] { return FileNames(data.Path()).size() == 1000; }, std::chrono::seconds(60));
  ASSERT_TRUE(all) << FileNames(data.Path()).size() << " files";
  for (int site = 0; site <= 999; ++site) {
    // Site 0 is the UDP site and was sent one record, the others two.
    const std::string expected = LowerAscii(CallRecords(site, 0, site == 0 ? 1 : 2));
    ASSERT_TRUE(RunUntilSiteHolds(site, expected)) << "site " << site << ": " << SiteText(site);
  }
  EXPECT_EQ(Logged("Connection Request from :").size(), 999u);
  EXPECT_EQ(Errors(), std::vector<LoggedEntry>{});
}

}  // namespace
}  // namespace pbx::testing
