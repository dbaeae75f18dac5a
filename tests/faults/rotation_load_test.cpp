// Rotation while every site streams: on the timer every other second and after
// every few chunks. Each site's finished files, joined in the order they were
// written, are exactly what it sent.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "collector_fixture.hpp"
#include "raw_connection.hpp"
#include "site_files.hpp"
#include "stream_sender.hpp"
#include "support/call_records.hpp"
#include "support/same_bytes.hpp"
#include "support/site_addresses.hpp"

namespace pbx::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kTcpSites = 4;
// Follows directly on the TCP sites, so the loops from 1 to `kUdpSite` cover both kinds.
constexpr int kUdpSite = 5;
constexpr int kDatagrams = 200;
constexpr std::size_t kVolume = 2u << 20;
// About three seconds of streaming per site: the timer rotates at least once.
constexpr StreamPace kPace{.writeSize = 16 * 1024, .pause = 20ms};

struct RotationCase {
  const char* name;
  int fileInterval;
  int maxCount;
};
void PrintTo(const RotationCase& c, std::ostream* os) {
  *os << c.name;
}

class RotationUnderLoad : public CollectorFixture,
                          public ::testing::WithParamInterface<RotationCase> {};

TEST_P(RotationUnderLoad, EachSitesFinishedFilesJoinedInWritingOrderAreWhatItSent) {
  ASSERT_NO_FATAL_FAILURE(Start({.fileInterval = GetParam().fileInterval,
                                 .maxCount = GetParam().maxCount,
                                 .sites = TcpSites(1, kTcpSites) + UdpSite(kUdpSite)}));
  std::vector<std::unique_ptr<StreamSender>> senders;
  // Start returns while the sender is still streaming, so the TCP sites run side by side and
  // alongside the datagrams below.
  for (int site = 1; site <= kTcpSites; ++site) {
    senders.push_back(std::make_unique<StreamSender>(site, SiteAddress(site), port, kPace));
    senders.back()->Start(kVolume);
  }
  // Each datagram is one chunk, so the site's stream is known chunk by chunk.
  std::string datagrams;
  {
    DatagramSocket udp(SiteAddress(kUdpSite));
    // 200 datagrams 10 ms apart take at least 2 s, long enough for a one-second timer to fall
    // within this site's stream too.
    for (int i = 0; i < kDatagrams; ++i) {
      const std::string datagram = CallRecord(kUdpSite, i);
      EXPECT_TRUE(udp.Send(port, datagram));
      datagrams += datagram;
      std::this_thread::sleep_for(10ms);
    }
  }
  // Indexed by site number; slot 0 stays empty.
  std::vector<std::string> expected(kUdpSite + 1);
  for (auto& sender : senders) {
    sender->Wait();
    // Checked before the stream is used: a sender that was cut off would make the expected text
    // shorter than planned, and the comparison below could pass on a fragment.
    ASSERT_FALSE(sender->PeerWentAway()) << Errors(Log());
    expected[sender->Site()] = Cleaned(sender->Sent());
  }
  expected[kUdpSite] = Cleaned(datagrams);
  // The stop comes only after each stream has landed, so that the result does not depend on what a
  // shutdown still takes in.
  for (int site = 1; site <= kUdpSite; ++site) {
    EXPECT_TRUE(WaitForSite(site, expected[site], 30s))
        << "site " << site << ": " << SameBytes(expected[site], SiteStream(site, expected[site]));
  }
  const std::string log = Log();
  ASSERT_EQ(Terminate(), 0) << Errors(log);
  EXPECT_TRUE(OpenFileNames(folder.Data()).empty()) << "left open after the stop";
  EXPECT_EQ(Count(log, "Procedure: "), 0u) << Errors(log);

  std::size_t files = 0;
  std::size_t outOfNameOrder = 0;
  std::size_t timeTies = 0;
  std::size_t bytes = 0;
  // Gathered after the collector has ended, when no file can be renamed or added during the count.
  auto bySite = FilesBySite(folder.Data());
  for (int site = 1; site <= kUdpSite; ++site) {
    // The order is searched for by fitting the files to the expected stream, as neither names nor
    // modification times are relied on to give it.
    const WritingOrder order = JoinInWritingOrder(bySite[site], expected[site]);
    EXPECT_TRUE(order.found) << "site " << site << ": no order of its files fits its stream";
    EXPECT_TRUE(SameBytes(expected[site], order.joined)) << "site " << site;
    // A single file would match its stream without any rotation, so at least two are required for
    // the joined comparison to mean something.
    EXPECT_GT(bySite[site].size(), 1u) << "site " << site << " was never rotated";
    files += bySite[site].size();
    // Files out of name order and ties in time are reported as figures; they do not fail the test.
    outOfNameOrder += order.outOfNameOrder;
    timeTies += order.notAfterByTime;
    bytes += order.joined.size();
  }
  Figures(GetParam().name, {{"bytes_sent", double(bytes)},
                            {"bytes_in_files", double(bytes)},
                            {"dat_files", double(files)},
                            {"files_out_of_name_order", double(outOfNameOrder)},
                            {"files_tied_by_modification_time", double(timeTies)},
                            {"entries_logged", double(EntryCount(log))}});
}

// The two cases differ in what drives rotation: an interval of 1 with a count of 7, and a count of
// 1 with the interval at 0. The last argument names each test after its case.
INSTANTIATE_TEST_SUITE_P(Rotation, RotationUnderLoad,
                         ::testing::Values(RotationCase{"EverySecondAndEvery7Chunks", 1, 7},
                                           RotationCase{"EveryChunk", 0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pbx::testing
