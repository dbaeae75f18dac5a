// Many exchanges at once: all 999 sites connecting together, and a slow sender
// with hundreds of idle connections beside a site that streams.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "collector_fixture.hpp"
#include "process_limits.hpp"
#include "raw_connection.hpp"
#include "site_files.hpp"
#include "stream_sender.hpp"
#include "support/build_sanitizers.hpp"
#include "support/call_records.hpp"
#include "support/same_bytes.hpp"
#include "support/site_addresses.hpp"

namespace pbx::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sites are numbered from 1, so this is both the last site's number and the number of sites that
// `landed` has to reach.
constexpr int kLastSite = 999;
// Room for a thousand connections on this side and as many files and sockets
// on the collector's.
constexpr rlim_t kDescriptorsWanted = 8192;

std::vector<std::string> Sources(int first, int last) {
  std::vector<std::string> sources;
  for (int site = first; site <= last; ++site)
    sources.push_back(SiteAddress(site));
  return sources;
}

// Counts the non-zero errors. The post-increment makes `failed++ == 0` true at the first failure
// alone, so `first` describes that one and later failures only add to the count; with no failure
// `first` stays as the caller passed it.
std::size_t Failed(const std::vector<int>& errors, std::string& first) {
  std::size_t failed = 0;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (errors[i] != 0 && failed++ == 0)
      first = "site " + std::to_string(i + 1) + ": " + std::strerror(errors[i]);
  }
  return failed;
}

// How many of sites 1 to sent.size() have exactly their bytes in the data
// folder, waiting up to `limit` for all of them.
std::size_t WaitForAllSites(const std::filesystem::path& data, const std::vector<std::string>& sent,
                            std::chrono::milliseconds limit) {
  const int last = static_cast<int>(sent.size());
  std::size_t landed = 0;
  WaitUntil(
      [&] {
        landed = 0;
        for (const auto& [site, size] : BytesBySite(data))
          landed += site >= 1 && site <= last && size == sent[site - 1].size();
        std::this_thread::sleep_for(100ms);
        return landed == sent.size();
      },
      limit);
  return landed;
}

// The sites among 1 to sent.size() whose files, joined in writing order, are
// not what they sent, cleaned.
std::vector<int> SitesWithoutTheirData(const std::filesystem::path& data,
                                       const std::vector<std::string>& sent) {
  auto files = FilesBySite(data);
  std::vector<int> wrong;
  for (int site = 1; site <= static_cast<int>(sent.size()); ++site) {
    const std::string expected = Cleaned(sent[site - 1]);
    if (JoinInWritingOrder(files[site], expected).joined != expected)
      wrong.push_back(site);
  }
  return wrong;
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The soft limit of descriptors the collector starts with: the common default
// of a login shell and of a systemd service, or all the hard limit allows.
struct LimitCase {
  const char* name;
  rlim_t soft;
};
void PrintTo(const LimitCase& c, std::ostream* os) {
  *os << c.name;
}

class AllSitesAtOnce : public CollectorFixture, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(AllSitesAtOnce, EveryConnectionIsAcceptedAndEachLineLandsInItsSitesFile) {
  if (RaiseDescriptorLimit(kDescriptorsWanted) < kDescriptorsWanted)
    GTEST_SKIP() << "cannot raise this process's descriptor limit to " << kDescriptorsWanted;
  {
    const ScopedDescriptorLimit inherited(GetParam().soft);
    ASSERT_NO_FATAL_FAILURE(Start({.sites = TcpSites(1, kLastSite)}));
  }
  const auto started = Clock::now();
  std::vector<int> errors;
  auto sites = ConnectAll(Sources(1, kLastSite), port, 30s, errors);
  const auto connected = Clock::now();
  std::string firstFailure;
  EXPECT_EQ(Failed(errors, firstFailure), 0u) << firstFailure;

  std::vector<std::string> lines;
  for (int site = 1; site <= kLastSite; ++site) {
    lines.push_back(CallRecord(site, 0));
    if (errors[site - 1] == 0) {
      EXPECT_EQ(sites[site - 1].Send(lines.back()), lines.back().size()) << "site " << site;
    }
  }
  const std::size_t landed = WaitForAllSites(folder.Data(), lines, 20s);
  const auto done = Clock::now();
  EXPECT_EQ(landed, std::size_t(kLastSite)) << Errors(Log());

  std::size_t resets = 0;
  for (auto& site : sites)
    resets += site.Peer(0ms) != PeerState::kOpen;
  EXPECT_EQ(resets, 0u) << "connections the collector closed or reset";
  const std::size_t descriptors = OpenDescriptors(process->Pid());
  const std::size_t peakKb = PeakMemoryKb(process->Pid());
  sites.clear();

  const std::string log = Log();
  EXPECT_EQ(Count(log, "Procedure: "), 0u) << Errors(log);
  ASSERT_EQ(Terminate(), 0) << Errors(log);
  const std::vector<int> wrong = SitesWithoutTheirData(folder.Data(), lines);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " sites without their line, the first "
                             << wrong.front();
  EXPECT_TRUE(OpenFileNames(folder.Data()).empty());
  Figures(GetParam().name, {{"sites", double(kLastSite)},
                            {"connect_failures", double(Failed(errors, firstFailure))},
                            {"lines_landed", double(landed)},
                            {"seconds_to_connect", Seconds(connected - started)},
                            {"seconds_to_land", Seconds(done - started)},
                            {"collector_descriptors", double(descriptors)},
                            {"peak_memory_kb", double(peakKb)},
                            {"entries_logged", double(EntryCount(log))}});
}

// The second case asks for 8192. The test is skipped unless this process reached that soft limit,
// so the hard limit is at least as high and the collector starts with exactly 8192.
INSTANTIATE_TEST_SUITE_P(DescriptorLimit, AllSitesAtOnce,
                         ::testing::Values(LimitCase{"SoftLimit1024", 1024},
                                           LimitCase{"AsHighAsAllowed", kDescriptorsWanted}),
                         [](const auto& info) { return std::string(info.param.name); });

// More sites than descriptors: a connection whose file cannot be opened is not
// read until it can be, and no further connection is accepted while
// descriptors run short, so every record lands once others have closed.
TEST_F(CollectorFixture, MoreSitesThanDescriptorsLoseNoRecord) {
  if (BuiltWithSanitizer("undefined") || BuiltWithSanitizer("vptr")) {
    GTEST_SKIP() << "UBSan's vptr check tests that memory is readable through a pipe of its "
                    "own; with the collector's descriptors used up on purpose it reports a "
                    "false \"invalid vptr\"";
  }
  constexpr int kSites = 100;
  constexpr int kRecords = 24;
  constexpr rlim_t kLimit = 64;
  ASSERT_NO_FATAL_FAILURE(Start({.sites = TcpSites(1, kSites), .descriptorLimit = kLimit}));
  std::vector<int> errors;
  auto sites = ConnectAll(Sources(1, kSites), port, 30s, errors);
  std::string firstFailure;
  ASSERT_EQ(Failed(errors, firstFailure), 0u) << firstFailure;
  std::vector<std::string> sent;
  for (int site = 1; site <= kSites; ++site) {
    sent.push_back(CallRecords(site, 0, kRecords));
    EXPECT_EQ(sites[site - 1].Send(sent.back()), sent.back().size()) << "site " << site;
  }
  sites.clear();  // each exchange closes once it has sent its records

  const std::size_t landed = WaitForAllSites(folder.Data(), sent, 60s);
  EXPECT_EQ(landed, std::size_t(kSites)) << Errors(Log());
  const std::string log = Log();
  EXPECT_EQ(Count(log, "The limit on open files is 64 (hard limit 64)"), 1u) << Errors(log);
  ASSERT_EQ(Terminate(), 0) << Errors(log);
  const std::vector<int> wrong = SitesWithoutTheirData(folder.Data(), sent);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " sites without all their records, the first "
                             << wrong.front();
  Figures("more sites than descriptors", {{"sites", double(kSites)},
                                          {"descriptor_limit", double(kLimit)},
                                          {"sites_landed", double(landed)},
                                          {"error_entries", double(Count(log, "Procedure: "))},
                                          {"entries_logged", double(EntryCount(log))}});
}

constexpr int kFastSite = 1;
constexpr int kSlowSite = 2;
constexpr int kFirstIdleSite = 3;
// Sites 3 to 302 make 300 idle connections.
constexpr int kLastIdleSite = 302;
constexpr std::size_t kFastVolume = 8u << 20;

class Crowd : public CollectorFixture {
 protected:
  // Streams `kFastVolume` more from the fast site; the time until all of it
  // has landed, or nothing when it has not within 30 s.
  std::optional<Clock::duration> FastVolumeLands(StreamSender& fast) {
    // The clock starts before the first write and stops once the site's files hold the stream, so
    // the result covers sending as well as landing.
    const auto start = Clock::now();
    fast.Start(kFastVolume);
    fast.Wait();
    const std::string expected = Cleaned(fast.Sent());
    if (!WaitForSite(kFastSite, expected, 30s)) {
      ADD_FAILURE() << SameBytes(expected, SiteStream(kFastSite, expected));
      // ADD_FAILURE does not leave the function, and the ASSERT macros cannot be used where a
      // value is returned. The empty result lets the caller stop the test.
      return std::nullopt;
    }
    return Clock::now() - start;
  }
};

TEST_F(Crowd, ASlowSenderAndIdleConnectionsDoNotHoldBackAStreamingSite) {
  // 1024 is enough here, unlike in the test above: about 300 connections are open at once.
  ASSERT_GE(RaiseDescriptorLimit(kDescriptorsWanted), rlim_t{1024});
  ASSERT_NO_FATAL_FAILURE(Start({.sites = TcpSites(kFastSite, kLastIdleSite)}));
  StreamSender fast(kFastSite, SiteAddress(kFastSite), port);
  // Measured before the crowd connects, as the yardstick for the second run: 0.5 s alone allows 20
  // * 0.5 + 5 = 15 s in the crowd.
  const auto alone = FastVolumeLands(fast);
  ASSERT_TRUE(alone.has_value());

  std::vector<int> errors;
  auto idle = ConnectAll(Sources(kFirstIdleSite, kLastIdleSite), port, 30s, errors);
  std::string firstFailure;
  ASSERT_EQ(Failed(errors, firstFailure), 0u) << firstFailure;
  // One byte every 10 ms: mid-line all the time the fast site streams.
  StreamSender slow(kSlowSite, SiteAddress(kSlowSite), port, {.writeSize = 1, .pause = 10ms});
  // A volume that is never reached at this pace, so the sender runs until Stop and cannot finish
  // before the fast site does.
  slow.Start(SIZE_MAX);
  const auto crowded = FastVolumeLands(fast);
  slow.Stop();
  ASSERT_TRUE(crowded.has_value());
  // The slow site's bytes land as they come, without waiting for a line end.
  const std::string trickled = Cleaned(slow.Sent());
  EXPECT_TRUE(WaitForSite(kSlowSite, trickled, 10s))
      << SameBytes(trickled, SiteStream(kSlowSite, trickled));

  std::size_t closed = 0;
  for (auto& connection : idle)
    closed += connection.Peer(0ms) != PeerState::kOpen;
  EXPECT_EQ(closed, 0u) << "idle connections the collector closed or reset";
  // Generous: a collector that waited on the slow or the idle ones would not
  // come near it.
  EXPECT_LT(*crowded, 20 * *alone + 5s);
  const std::string log = Log();
  EXPECT_EQ(Terminate(), 0) << Errors(log);
  // A megabyte here is 1,000,000 bytes: the 8,388,608 bytes of `kFastVolume` landing in 0.5 s give
  // about 16.8 MB/s.
  Figures("slow sender and idle connections",
          {{"fast_bytes", double(kFastVolume)},
           {"fast_mb_per_s_alone", kFastVolume / 1e6 / Seconds(*alone)},
           {"fast_mb_per_s_crowded", kFastVolume / 1e6 / Seconds(*crowded)},
           {"slow_bytes", double(trickled.size())},
           {"idle_connections", double(idle.size())},
           {"entries_logged", double(EntryCount(log))}});
}

}  // namespace
}  // namespace pbx::testing
