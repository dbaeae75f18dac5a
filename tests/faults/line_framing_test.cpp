// Line-framed sites under the built collector: record sets split at every byte
// boundary and in random pieces over real TCP, one datagram per record over
// UDP, rotation under load, a kill in the middle of the streams, and every
// change of connection between two records. Every file ends where a record
// ends, and each site's files joined in writing order are what it sent,
// cleaned as a stream.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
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

// Whether every file in `files` holds only lines that are records of `sent`
// (without their ends), each line ended by CR LF, LF or CR.
::testing::AssertionResult EveryLineWasSent(const std::vector<CaptureFile>& files,
                                            const std::set<std::string>& sent) {
  for (const CaptureFile& file : files) {
    std::string_view text = file.contents;
    while (!text.empty()) {
      const std::size_t end = text.find_first_of("\r\n");
      if (end == std::string_view::npos) {
        return ::testing::AssertionFailure()
               << file.name << " ends inside a line: \"" << text << "\"";
      }
      const std::string line(text.substr(0, end));
      if (!sent.contains(line)) {
        return ::testing::AssertionFailure()
               << file.name << " holds a line no exchange sent: \"" << line << "\"";
      }
      text.remove_prefix(text.substr(end, 2) == "\r\n" ? end + 2 : end + 1);
    }
  }
  return ::testing::AssertionSuccess();
}

// An exchange that waits to be dialled at its site's address, with no login:
// it serves its links one after another, each sending its text at once and
// then ending as told; links past the last are held open, silent. Every wait
// is bounded.
class DialledExchange {
 public:
  enum class End {
    // Once Release is called, closes with a reset (SO_LINGER 0).
    kReset,
    // Once Release is called, closes in the orderly way.
    kClose,
    // Stays until the collector closes the link.
    kStay,
  };
  struct Link {
    std::string text;
    End end;
  };

  DialledExchange(std::string_view address, std::vector<Link> links) : links_(std::move(links)) {
    listener_ = ListenOn(address, port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~DialledExchange() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::uint16_t Port() const { return port_; }
  // Lets the link that waits end as told.
  void Release() { ++released_; }
  // How many links have been taken.
  int Links() const { return links_taken_; }

 private:
  void Serve() {
    for (std::size_t index = 0; !stop_; ++index) {
      const int link = Accept();
      if (link < 0)
        return;
      ++links_taken_;
      const Link served = index < links_.size() ? links_[index] : Link{"", End::kStay};
      bool sent = ::send(link, served.text.data(), served.text.size(), MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(served.text.size());
      if (sent && served.end == End::kStay) {
        WaitForClose(link);
      } else if (sent) {
        for (int waited = 0; !stop_ && released_ <= static_cast<int>(index) && waited < 300;
             ++waited)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (served.end == End::kReset) {
          const linger reset{1, 0};
          ::setsockopt(link, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
      }
      ::close(link);
    }
  }

  int Accept() { return AcceptWithin(listener_, stop_); }

  // Until the collector closes `link`, the test's end or 30 s.
  void WaitForClose(int link) {
    for (int waited = 0; !stop_ && waited < 300; ++waited) {
      pollfd ready{link, POLLIN, 0};
      if (::poll(&ready, 1, 100) != 1)
        continue;
      char buffer[512];
      if (::recv(link, buffer, sizeof buffer, 0) <= 0)
        return;
    }
  }

  std::vector<Link> links_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> released_{0};
  std::atomic<int> links_taken_{0};
  std::thread thread_;
};

// A connection to the collector, tried again while it refuses: the periodic
// disconnect closes its listener while it reads the connections it closes.
RawConnection ConnectBetweenDisconnects(int site, std::uint16_t port) {
  for (int attempt = 1;; ++attempt) {
    try {
      return RawConnection(SiteAddress(site), port);
    } catch (const std::system_error&) {
      if (attempt == 50)
        throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string DialledLineSite(int site, std::uint16_t exchangePort) {
  return std::to_string(site) + "=" + SiteAddress(site) + ",dial=" + std::to_string(exchangePort) +
         ",framing=line\n";
}

class LineFraming : public CollectorFixture {};

TEST_F(LineFraming, RecordSetsSplitAtEveryByteOverTcpAndOneDatagramPerRecordLandWhole) {
  const auto& sets = RecordSets();
  constexpr int kFirstTcp = 11;
  constexpr int kFirstUdp = 31;
  std::string sites;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    sites += LineSite(kFirstTcp + int(i), false, sets[i].lowercase);
    sites += LineSite(kFirstUdp + int(i), true, sets[i].lowercase);
  }
  // A rotation before every chunk: each split meets one.
  ASSERT_NO_FATAL_FAILURE(Start({.maxCount = 1, .sites = sites}));
  std::vector<std::string> expected(kFirstUdp + sets.size());
  std::mt19937 generator(20261222);
  for (std::size_t i = 0; i < sets.size(); ++i) {
    const RecordSet& set = sets[i];
    const int site = kFirstTcp + int(i);
    std::vector<std::vector<std::size_t>> splits;
    for (std::size_t k = 0; k <= set.sent.size(); ++k)
      splits.push_back({k});
    for (int round = 0; round < 10; ++round) {
      std::vector<std::size_t> cuts;
      for (std::size_t at = 1 + generator() % 3; at < set.sent.size(); at += 1 + generator() % 5)
        cuts.push_back(at);
      splits.push_back(cuts);
    }
    int n = 0;
    for (const auto& cuts : splits) {
      // Each connection's stream ends with a tag of its own, so that every
      // file's place in the site's stream is known.
      std::string tag = "#";
      tag += std::to_string(n++);
      tag += "\n";
      RawConnection connection(SiteAddress(site), port);
      connection.NoDelay();
      std::size_t from = 0;
      for (const std::size_t cut : cuts) {
        ASSERT_EQ(connection.Send(std::string_view(set.sent).substr(from, cut - from)), cut - from);
        from = cut;
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_EQ(connection.Send(set.sent.substr(from) + tag), set.sent.size() - from + tag.size());
      connection.Close();
      expected[site] += set.written + tag;
      ASSERT_TRUE(WaitForSite(site, expected[site], 10s))
          << set.name << ": " << SameBytes(expected[site], SiteStream(site, expected[site]));
    }
    DatagramSocket udp(SiteAddress(kFirstUdp + int(i)));
    for (int round = 0; round < 3; ++round) {
      for (const std::string& record : set.records) {
        EXPECT_TRUE(udp.Send(port, record));
        std::this_thread::sleep_for(1ms);
      }
      const std::string tag = '#' + std::to_string(round) + '\n';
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
    ASSERT_EQ(first.Send("\r\0\0 Rec B"s), 9u);
    first.Close();
  }
  // The close ended the record it left open with CR LF.
  ASSERT_TRUE(WaitForSite(1, " Rec A \r Rec B\r\n", 10s)) << SiteStream(1, " Rec A \r Rec B\r\n");
  {
    // This connection's leading NUL is padding, not the end of a record.
    RawConnection second(SiteAddress(1), port);
    ASSERT_EQ(second.Send("\0Rec C\0"s), 7u);
    second.Close();
  }
  {
    RawConnection chunked(SiteAddress(2), port);
    ASSERT_EQ(chunked.Send("  Chunk D  "), 11u);
    chunked.Close();
  }
  const std::string expected = " Rec A \r Rec B\r\nRec C\r\n";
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
    senders.push_back(std::make_unique<LineSender>(site, port, 100 + site, 1u << 20));
    senders.back()->Start(2ms);
  }
  std::vector<std::string> expected(kUdpSite + 1);
  {
    DatagramSocket udp(SiteAddress(kUdpSite));
    for (std::uint64_t seq = 0; seq < 300; ++seq) {
      const LineRecord record = MakeLineRecord(kUdpSite, seq);
      EXPECT_TRUE(udp.Send(port, record.sent));
      expected[kUdpSite] += record.written;
      std::this_thread::sleep_for(10ms);
    }
  }
  for (auto& sender : senders) {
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
  // A disk that the parallel tests keep busy may fill the finisher's queue,
  // which is reported and costs nothing: the service flushes those files
  // itself. Any other error is a fault.
  EXPECT_EQ(Count(log, "Procedure: "), Count(log, "closed files wait to be flushed to disk"))
      << Errors(log);
  auto bySite = FilesBySite(folder.Data());
  std::size_t files = 0;
  for (int site = 1; site <= kUdpSite; ++site) {
    const WritingOrder order = JoinInWritingOrder(bySite[site], expected[site]);
    EXPECT_TRUE(order.found) << "site " << site;
    EXPECT_TRUE(SameBytes(expected[site], order.joined)) << "site " << site;
    EXPECT_TRUE(EndsAtRecordEnds(order, expected[site])) << "site " << site;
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

// Each change of connection falls between a record left without its end and
// the next connection's first record: the record left open is ended with CR
// LF in the site's file, and the next one begins a line of its own.
TEST_F(LineFraming, EveryChangeOfConnectionEndsTheRecordLeftOpenAndTheNextBeginsALine) {
  constexpr int kReplaced = 1;
  constexpr int kReset = 3;
  constexpr int kClosed = 4;
  constexpr int kUdp = 5;
  using End = DialledExchange::End;
  DialledExchange reset(SiteAddress(kReset), {{"ggg 1", End::kReset}, {"hhh 2\r\n", End::kStay}});
  DialledExchange closed(SiteAddress(kClosed), {{"eee 5", End::kClose}, {"fff 6\r\n", End::kStay}});
  ASSERT_NO_FATAL_FAILURE(
      Start({.sites = LineSite(kReplaced, false) + DialledLineSite(kReset, reset.Port()) +
                      DialledLineSite(kClosed, closed.Port()) + LineSite(kUdp, true)}));
  // A replacing connection: the exchange connects anew while its last
  // connection still stands inside a record.
  RawConnection first(SiteAddress(kReplaced), port);
  ASSERT_EQ(first.Send("aaa 1"), 5u);
  ASSERT_TRUE(WaitForSite(kReplaced, "aaa 1", 10s)) << Errors(Log());
  RawConnection second(SiteAddress(kReplaced), port);
  ASSERT_EQ(second.Send("bbb 2\r\n"), 7u);
  EXPECT_TRUE(WaitForSite(kReplaced, "aaa 1\r\nbbb 2\r\n", 10s))
      << SiteStream(kReplaced, "aaa 1\r\nbbb 2\r\n");
  // Dial-out links that the exchange resets, and closes, inside a record.
  ASSERT_TRUE(WaitForSite(kReset, "ggg 1", 10s)) << Errors(Log());
  ASSERT_TRUE(WaitForSite(kClosed, "eee 5", 10s)) << Errors(Log());
  reset.Release();
  closed.Release();
  EXPECT_TRUE(WaitForSite(kReset, "ggg 1\r\nhhh 2\r\n", 15s))
      << SiteStream(kReset, "ggg 1\r\nhhh 2\r\n") << Errors(Log());
  EXPECT_TRUE(WaitForSite(kClosed, "eee 5\r\nfff 6\r\n", 15s))
      << SiteStream(kClosed, "eee 5\r\nfff 6\r\n") << Errors(Log());
  // The stop, with a TCP and a UDP site inside a record.
  ASSERT_EQ(second.Send("iii 9"), 5u);
  DatagramSocket udp(SiteAddress(kUdp));
  ASSERT_TRUE(udp.Send(port, "jjj 7\r\n"));
  ASSERT_TRUE(udp.Send(port, "kkk 8"));
  ASSERT_TRUE(WaitForSite(kReplaced, "aaa 1\r\nbbb 2\r\niii 9", 10s));
  ASSERT_TRUE(WaitForSite(kUdp, "jjj 7\r\nkkk 8", 10s));
  ASSERT_EQ(Terminate(), 0) << Errors(Log());
  EXPECT_EQ(folder.SiteData(kReplaced, ".dat"), "aaa 1\r\nbbb 2\r\niii 9\r\n");
  EXPECT_EQ(folder.SiteData(kUdp, ".dat"), "jjj 7\r\nkkk 8\r\n");
  const std::set<std::string> sent = {"aaa 1", "bbb 2", "ggg 1", "hhh 2", "eee 5",
                                      "fff 6", "iii 9", "jjj 7", "kkk 8"};
  for (const int site : {kReplaced, kReset, kClosed, kUdp})
    EXPECT_TRUE(EveryLineWasSent(SiteFiles(folder.Data(), site), sent)) << "site " << site;
  EXPECT_EQ(Count(Log(), "Procedure: "), 0u) << Errors(Log());
}

TEST_F(LineFraming, ThePeriodicDisconnectEndsTheRecordLeftOpenAndTheNextBeginsALine) {
  constexpr int kAccepted = 1;
  constexpr int kDialled = 3;
  using End = DialledExchange::End;
  DialledExchange exchange(SiteAddress(kDialled),
                           {{"ggg 1", End::kStay}, {"hhh 2\r\n", End::kStay}});
  ASSERT_NO_FATAL_FAILURE(
      Start({.disconnectInterval = 1,
             .sites = LineSite(kAccepted, false) + DialledLineSite(kDialled, exchange.Port())}));
  {
    RawConnection first = ConnectBetweenDisconnects(kAccepted, port);
    ASSERT_EQ(first.Send("ccc 3"), 5u);
    ASSERT_TRUE(WaitForSite(kAccepted, "ccc 3", 10s)) << Errors(Log());
    ASSERT_EQ(first.Peer(10s), PeerState::kClosed) << "no periodic disconnect came";
  }
  RawConnection second = ConnectBetweenDisconnects(kAccepted, port);
  ASSERT_EQ(second.Send("ddd 4\r\n"), 7u);
  EXPECT_TRUE(WaitForSite(kAccepted, "ccc 3\r\nddd 4\r\n", 10s))
      << SiteStream(kAccepted, "ccc 3\r\nddd 4\r\n");
  // The dialled link stays until the disconnect closes it, and is dialled
  // again at once.
  EXPECT_TRUE(WaitForSite(kDialled, "ggg 1\r\nhhh 2\r\n", 15s))
      << SiteStream(kDialled, "ggg 1\r\nhhh 2\r\n") << Errors(Log());
  EXPECT_GE(exchange.Links(), 2);
  ASSERT_EQ(Terminate(), 0) << Errors(Log());
  const std::set<std::string> sent = {"ccc 3", "ddd 4", "ggg 1", "hhh 2"};
  for (const int site : {kAccepted, kDialled})
    EXPECT_TRUE(EveryLineWasSent(SiteFiles(folder.Data(), site), sent)) << "site " << site;
  EXPECT_EQ(Count(Log(), "Procedure: "), 0u) << Errors(Log());
}

// An exchange that ends its records with CR alone never sends the LF a CR at
// a chunk's end waits for: a second later the CR counts as the end, so the
// rotation finishes the file in its own time, not a minute later. A CR LF that
// comes in two chunks still lands in one file.
TEST_F(LineFraming, ACrOnlySiteIsRotatedOnTimeAndACrLfInTwoChunksStaysInOneFile) {
  constexpr int kCrOnly = 1;
  constexpr int kCrLf = 2;
  ASSERT_NO_FATAL_FAILURE(
      Start({.fileInterval = 1, .sites = LineSite(kCrOnly, false) + LineSite(kCrLf, false)}));
  RawConnection crOnly(SiteAddress(kCrOnly), port);
  const std::string records = "kkk 1\rlll 2\r";
  ASSERT_EQ(crOnly.Send(records), records.size());
  const auto sent = std::chrono::steady_clock::now();
  // A rotation comes every 2 s; the CR's wait is 1 s. Held for a record's
  // end, the file would stay open for a minute.
  const bool finished = WaitUntil(
      [&] {
        return folder.SiteData(kCrOnly, ".dat") == records &&
               folder.SiteData(kCrOnly, ".ip").empty();
      },
      4s);
  EXPECT_TRUE(finished) << "the CR-only site's file is not finished: \""
                        << folder.SiteData(kCrOnly, ".ip") << "\" still open";
  if (finished) {
    Figures("CrOnlyRotation",
            {{"seconds_to_finished",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count()}});
  }

  RawConnection crLf(SiteAddress(kCrLf), port);
  crLf.NoDelay();
  std::string expected;
  std::set<std::string> lines;
  // Halves a quarter second apart over more than two rotations: some rotation
  // falls between a CR and its LF.
  for (int n = 0; n < 12; ++n) {
    const std::string record = "mmm " + std::to_string(n);
    ASSERT_EQ(crLf.Send(record + "\r"), record.size() + 1);
    std::this_thread::sleep_for(250ms);
    ASSERT_EQ(crLf.Send("\n"), 1u);
    std::this_thread::sleep_for(100ms);
    expected += record + "\r\n";
    lines.insert(record);
  }
  EXPECT_TRUE(WaitForSite(kCrLf, expected, 10s))
      << SameBytes(expected, SiteStream(kCrLf, expected));
  ASSERT_EQ(Terminate(), 0) << Errors(Log());
  const auto files = SiteFiles(folder.Data(), kCrLf);
  EXPECT_GT(files.size(), 1u) << "no rotation fell within the records";
  EXPECT_TRUE(EveryLineWasSent(files, lines));
  EXPECT_EQ(Count(Log(), "Procedure: "), 0u) << Errors(Log());
}

}  // namespace
}  // namespace pbx::testing
