// Line-framed sites under the built collector: record sets split at every byte
// boundary and in random pieces over real TCP, one datagram per record over
// UDP, rotation under load, and a kill in the middle of the streams. Every file
// ends where a record ends, and each site's files joined in writing order are
// what it sent, cleaned as a stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "collector_fixture.hpp"
#include "raw_connection.hpp"
#include "site_files.hpp"
#include "support/line_records.hpp"
#include "support/same_bytes.hpp"
#include "support/site_addresses.hpp"

namespace pbx::testing {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Builds one settings line for a site. The lowercase key is written only to switch it off, so
// LineSite(31, true, false) ends in ",udp,framing=line,lowercase=0" and the default call leans on
// the collector's own default, which LineSender::Expected also assumes.
std::string LineSite(int site, bool udp, bool lowercase = true) {
  return std::to_string(site) + "=" + SiteAddress(site) + (udp ? ",udp" : "") + ",framing=line" +
         (lowercase ? "" : ",lowercase=0") + "\n";
}

// Whether every file of `order` ends where `expected` has a record end.
::testing::AssertionResult EndsAtRecordEnds(const WritingOrder& order, std::string_view expected) {
  // The offsets on both sides count from the start of the site's whole cleaned stream, not from
  // the start of a file: files of 40 and 25 bytes end at 40 and 65, and both must be record ends.
  const auto ends = RecordEndsOf(expected);
  for (std::size_t k = 0; k < order.ends.size(); ++k) {
    if (!ends.contains(order.ends[k])) {
      return ::testing::AssertionFailure() << "file " << k << " of " << order.ends.size()
                                           << " ends inside a record, at byte " << order.ends[k];
    }
  }
  return ::testing::AssertionSuccess();
}

// One site's exchange sending `budget` bytes or more of whole line records
// (MakeLineRecord) in pieces of random size, on a thread of its own.
class LineSender {
 public:
  // Connects and builds the whole stream before any thread exists. records_ and stream_ never
  // change afterwards, so the sending thread and the test may both read them without a lock. Only
  // whole records are added, so the stream may run past the budget by part of its last record.
  LineSender(int site, std::uint16_t port, std::uint32_t seed, std::size_t budget)
      : site_(site), connection_(SiteAddress(site), port), generator_(seed) {
    connection_.NoDelay();
    for (std::uint64_t seq = 0; stream_.size() < budget; ++seq)
      records_.push_back(MakeLineRecord(site, seq)), stream_ += records_.back().sent;
  }
  // A failed ASSERT leaves the test with senders still running. The join must come before the
  // members go, because destroying a joinable std::thread ends the process.
  ~LineSender() { Stop(); }

  // To be called once per sender: assigning over a thread that has not been joined would end the
  // process. The thread uses this object's members until Stop has joined it.
  void Start(std::chrono::microseconds pause) {
    thread_ = std::thread([this, pause] {
      std::size_t sent = 0;
      while (!stop_ && sent < stream_.size()) {
        // A piece is 1 to 4096 bytes, capped by what is left: with 100 bytes to go, a draw of 4096
        // becomes 100. The seed fixes the sequence of draws, though not how TCP delivers the
        // pieces.
        const std::size_t size =
            std::min<std::size_t>(1 + generator_() % 4096, stream_.size() - sent);
        const std::size_t taken = connection_.Send(std::string_view(stream_).substr(sent, size));
        sent += taken;
        // Published after every piece, a short one included, so Expected can work out where the
        // system stopped taking bytes.
        sentBytes_ = sent;
        // A short count means the connection took no more, as after the collector is killed. The
        // thread ends here and Done stays false.
        if (taken < size)
          break;
        std::this_thread::sleep_for(pause);
      }
    });
  }
  // May be called again, as the destructor does after a test's own call. It waits for a send and
  // pause under way, after which sentBytes_ is final; Expected needs that, since it reads the
  // counter several times.
  void Stop() {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
  }
  // True once the system has taken the last byte, which does not mean the collector has read it;
  // the tests still wait for the files.
  bool Done() const { return sentBytes_.load() == stream_.size(); }
  // What the site's files hold for the bytes the system took, once stopped: the
  // whole records cleaned, and of a record cut short its bytes without NULs,
  // lower-cased (its NUL end, if it has one, is its last byte).
  std::string Expected() const {
    std::string expected;
    std::size_t at = 0;
    for (const LineRecord& record : records_) {
      // With records of 40 and 50 bytes and 60 sent, the first is added in its written form and
      // the second gives only its first 20 bytes, filtered. A count that falls exactly on a record
      // end adds nothing from the next record. Since at never passes the count, the subtraction
      // below cannot wrap.
      if (at + record.sent.size() > sentBytes_.load()) {
        for (const char c : std::string_view(record.sent).substr(0, sentBytes_.load() - at)) {
          if (c != '\0')
            expected += c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
        }
        break;
      }
      expected += record.written;
      at += record.sent.size();
    }
    return expected;
  }
  int Site() const { return site_; }

 private:
  int site_;
  RawConnection connection_;
  std::mt19937 generator_;
  std::vector<LineRecord> records_;
  std::string stream_;
  // Written by the sending thread while the test's thread polls it through Done, hence atomic.
  std::atomic<std::size_t> sentBytes_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class LineFraming : public CollectorFixture {};

TEST_F(LineFraming, RecordSetsSplitAtEveryByteOverTcpAndOneDatagramPerRecordLandWhole) {
  const auto& sets = RecordSets();
  // Record set i goes to TCP site 11 + i and UDP site 31 + i, so more than 20 sets would make the
  // two ranges overlap.
  constexpr int kFirstTcp = 11;
  constexpr int kFirstUdp = 31;
  std::string sites;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    sites += LineSite(kFirstTcp + int(i), false, sets[i].lowercase);
    sites += LineSite(kFirstUdp + int(i), true, sets[i].lowercase);
  }
  // A rotation before every chunk: each split meets one.
  ASSERT_NO_FATAL_FAILURE(Start({.maxCount = 1, .sites = sites}));
  // Indexed by site number, so the slots below the first TCP site stay empty.
  std::vector<std::string> expected(kFirstUdp + sets.size());
  std::mt19937 generator(20261222);
  for (std::size_t i = 0; i < sets.size(); ++i) {
    const RecordSet& set = sets[i];
    const int site = kFirstTcp + int(i);
    // Each entry lists the positions at which one connection cuts the set. A set of n bytes gets n
    // + 1 single cuts, 0 and n among them: at 0 the first piece is empty, at n the last one is the
    // tag alone.
    std::vector<std::vector<std::size_t>> splits;
    for (std::size_t k = 0; k <= set.sent.size(); ++k)
      splits.push_back({k});
    for (int round = 0; round < 10; ++round) {
      std::vector<std::size_t> cuts;
      // The first cut falls at 1 to 3 and each later one 1 to 5 bytes on. Cuts therefore rise
      // strictly, which the sending loop needs for cut - from not to wrap.
      for (std::size_t at = 1 + generator() % 3; at < set.sent.size(); at += 1 + generator() % 5)
        cuts.push_back(at);
      splits.push_back(cuts);
    }
    int n = 0;
    for (const auto& cuts : splits) {
      // Each connection's stream ends with a tag of its own, so that every
      // file's place in the site's stream is known.
      const std::string tag = "#" + std::to_string(n++) + "\n";
      RawConnection connection(SiteAddress(site), port);
      connection.NoDelay();
      std::size_t from = 0;
      for (const std::size_t cut : cuts) {
        ASSERT_EQ(connection.Send(std::string_view(set.sent).substr(from, cut - from)), cut - from);
        from = cut;
        // Gives the collector a chance to read this piece by itself; sent back to back, pieces
        // could arrive in one read and the split would go untested.
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_EQ(connection.Send(set.sent.substr(from) + tag), set.sent.size() - from + tag.size());
      connection.Close();
      expected[site] += set.written + tag;
      // Waiting here, before the next connection opens, keeps the connections' bytes in a known
      // order. The expected text grows over all splits, so each wait covers everything the site
      // has received so far.
      ASSERT_TRUE(WaitForSite(site, expected[site], 10s))
          << set.name << ": " << SameBytes(expected[site], SiteStream(site, expected[site]));
    }
    DatagramSocket udp(SiteAddress(kFirstUdp + int(i)));
    for (int round = 0; round < 3; ++round) {
      for (const std::string& record : set.records) {
        EXPECT_TRUE(udp.Send(port, record));
        std::this_thread::sleep_for(1ms);
      }
      const std::string tag = "#" + std::to_string(round) + "\n";
      // The tag is a datagram of its own, a short record that marks the end of the round.
      EXPECT_TRUE(udp.Send(port, tag));
      expected[kFirstUdp + i] += set.written + tag;
    }
  }
  for (std::size_t i = 0; i < sets.size(); ++i) {
    const int site = kFirstUdp + int(i);
    EXPECT_TRUE(WaitForSite(site, expected[site], 10s))
        << sets[i].name << ": " << SameBytes(expected[site], SiteStream(site, expected[site]));
  }
  const std::string log = Log();
  ASSERT_EQ(Terminate(), 0) << Errors(log);
  EXPECT_EQ(Count(log, "Procedure: "), 0u) << Errors(log);
  auto bySite = FilesBySite(folder.Data());
  for (std::size_t i = 0; i < sets.size(); ++i) {
    for (const int site : {kFirstTcp + int(i), kFirstUdp + int(i)}) {
      const WritingOrder order = JoinInWritingOrder(bySite[site], expected[site]);
      EXPECT_TRUE(order.found) << sets[i].name << " site " << site;
      // An order can fit and still stop short of the stream's end, so the joined bytes are
      // compared in full as well.
      EXPECT_TRUE(SameBytes(expected[site], order.joined)) << sets[i].name << " site " << site;
      EXPECT_TRUE(EndsAtRecordEnds(order, expected[site])) << sets[i].name << " site " << site;
    }
  }
}

TEST_F(LineFraming, TheServiceWideKeysFrameEverySiteAndANewConnectionBeginsARecord) {
  ASSERT_NO_FATAL_FAILURE(
      Start({.sites = TcpSites(1, 1) + "2=" + SiteAddress(2) + ",framing=chunk\n",
             .serviceKeys = "framing=line\nlowercase=0\n"}));
  {
    RawConnection first(SiteAddress(1), port);
    first.NoDelay();
    ASSERT_EQ(first.Send(" Rec A "), 7u);
    std::this_thread::sleep_for(5ms);
    // The s suffix keeps the NULs, at which a plain literal would end. The carriage return closes
    // the first record, the two NULs leave nothing in the file, and the spaces around both records
    // stay.
    ASSERT_EQ(first.Send("\r\0\0 Rec B"s), 9u);
    first.Close();
  }
  // The unfinished " Rec B" must be in the files before the next connection opens, or the order of
  // the two would be open.
  ASSERT_TRUE(WaitForSite(1, " Rec A \r Rec B", 10s)) << SiteStream(1, " Rec A \r Rec B");
  {
    // The last connection ended inside a record; this one's leading NUL is
    // padding, not that record's end.
    RawConnection second(SiteAddress(1), port);
    ASSERT_EQ(second.Send("\0Rec C\0"s), 7u);
    second.Close();
  }
  {
    RawConnection chunked(SiteAddress(2), port);
    // Site 2 overrides the service-wide framing: its outer spaces are dropped, while site 1 keeps
    // those of its records.
    ASSERT_EQ(chunked.Send("  Chunk D  "), 11u);
    chunked.Close();
  }
  // The closing NUL of "Rec C" is written as a line end. Had the leading NUL counted as the end of
  // " Rec B", another line end would stand between B and C.
  const std::string expected = " Rec A \r Rec BRec C\r\n";
  EXPECT_TRUE(WaitForSite(1, expected, 10s)) << SameBytes(expected, SiteStream(1, expected));
  EXPECT_TRUE(WaitForSite(2, "Chunk D", 10s)) << SiteStream(2, "Chunk D");
  const std::string log = Log();
  ASSERT_EQ(Terminate(), 0) << Errors(log);
  EXPECT_EQ(Count(log, "Procedure: "), 0u) << Errors(log);
}

TEST_F(LineFraming, RotationUnderLoadNeverSplitsARecord) {
  constexpr int kTcpSites = 4;
  constexpr int kUdpSite = 5;
  std::string sites;
  for (int site = 1; site <= kTcpSites; ++site)
    sites += LineSite(site, false);
  sites += LineSite(kUdpSite, true);
  ASSERT_NO_FATAL_FAILURE(Start({.fileInterval = 1, .maxCount = 7, .sites = sites}));
  std::vector<std::unique_ptr<LineSender>> senders;
  for (int site = 1; site <= kTcpSites; ++site) {
    // Pieces average about 2 KB, so 1 MiB takes some 512 sends and, at 2 ms each, at least about a
    // second. Seeds 101 to 104 give each site its own piece sizes.
    senders.push_back(std::make_unique<LineSender>(site, port, 100 + site, 1u << 20));
    senders.back()->Start(2ms);
  }
  std::vector<std::string> expected(kUdpSite + 1);
  {
    DatagramSocket udp(SiteAddress(kUdpSite));
    // Runs while the TCP senders work. 300 records at 10 ms spread the datagrams over at least 3
    // s, leaving time for several rotations.
    for (std::uint64_t seq = 0; seq < 300; ++seq) {
      const LineRecord record = MakeLineRecord(kUdpSite, seq);
      EXPECT_TRUE(udp.Send(port, record.sent));
      expected[kUdpSite] += record.written;
      std::this_thread::sleep_for(10ms);
    }
  }
  for (auto& sender : senders) {
    // Done comes before Stop, which would otherwise cut the stream; Expected then covers every
    // record.
    ASSERT_TRUE(WaitUntil([&] { return sender->Done(); }, 60s));
    sender->Stop();
    expected[sender->Site()] = sender->Expected();
  }
  for (int site = 1; site <= kUdpSite; ++site) {
    EXPECT_TRUE(WaitForSite(site, expected[site], 30s))
        << "site " << site << ": " << SameBytes(expected[site], SiteStream(site, expected[site]));
  }
  // Past the last record's end nothing is left to wait for: the next
  // rotations finish every file.
  std::this_thread::sleep_for(2500ms);
  const std::string log = Log();
  ASSERT_EQ(Terminate(), 0) << Errors(log);
  EXPECT_EQ(Count(log, "Procedure: "), 0u) << Errors(log);
  auto bySite = FilesBySite(folder.Data());
  std::size_t files = 0;
  for (int site = 1; site <= kUdpSite; ++site) {
    const WritingOrder order = JoinInWritingOrder(bySite[site], expected[site]);
    EXPECT_TRUE(order.found) << "site " << site;
    EXPECT_TRUE(SameBytes(expected[site], order.joined)) << "site " << site;
    EXPECT_TRUE(EndsAtRecordEnds(order, expected[site])) << "site " << site;
    // Guards the checks above: with no rotation, no file could end inside a record and they would
    // prove little.
    EXPECT_GT(bySite[site].size(), 2u) << "site " << site << " was hardly rotated";
    files += bySite[site].size();
  }
  Figures("LineFramedRotation", {{"dat_files", double(files)}});
}

TEST_F(LineFraming, AKilledCollectorKeepsAnExactPrefixOfEachLineFramedStream) {
  constexpr int kSites = 4;
  std::string sites;
  for (int site = 1; site <= kSites; ++site)
    sites += LineSite(site, false);
  ASSERT_NO_FATAL_FAILURE(Start({.fileInterval = 1, .maxCount = 50, .sites = sites}));
  std::vector<std::unique_ptr<LineSender>> senders;
  for (int site = 1; site <= kSites; ++site) {
    // 16 MiB is 64 times what is awaited per site below, so that the streams are still running
    // when the kill comes.
    senders.push_back(std::make_unique<LineSender>(site, port, 200 + site, 16u << 20));
    senders.back()->Start(100us);
  }
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto bytes = BytesBySite(folder.Data());
        for (int site = 1; site <= kSites; ++site) {
          // A site without files yet counts as not ready; the kill waits until each site has 256
          // KiB on disk.
          if (!bytes.contains(site) || bytes.at(site) < (256u << 10))
            return false;
        }
        return true;
      },
      30s))
      << Errors(Log());
  // Killed before the senders stop, so that the collector dies with data still arriving.
  Kill();
  for (auto& sender : senders)
    sender->Stop();
  for (const auto& sender : senders) {
    const int site = sender->Site();
    // Everything the system took, cleaned: the kill cuts it anywhere.
    const std::string expected = sender->Expected();
    const WritingOrder order = JoinInWritingOrder(SiteFiles(folder.Data(), site), expected);
    EXPECT_TRUE(order.found) << "site " << site;
    // Bytes the system took but the collector had not written are lost, so a prefix is all that
    // can be asked. Record ends are not checked, as the kill may fall inside a record.
    EXPECT_TRUE(IsPrefixOf(order.joined, expected)) << "site " << site;
    EXPECT_GT(order.joined.size(), 256u << 10) << "site " << site;
  }
  // Comes after the comparisons, which need the files as the kill left them; the new start has to
  // finish those still open.
  ASSERT_NO_FATAL_FAILURE(Restart());
  EXPECT_TRUE(OpenFileNames(folder.Data()).empty()) << "leftovers still open after the start";
}

}  // namespace
}  // namespace pbx::testing
