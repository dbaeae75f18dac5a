// The wall clock set an hour back and a day forward under the running
// collector, by libfaketime, which reads its offset from a file at every call
// and leaves the steady clock alone: one site sends a record every 2.5 s and
// must never be called silent, two say nothing and must be warned of once
// their intervals have really passed, neither sooner nor an hour later.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "collector_fixture.hpp"
#include "stream_sender.hpp"
#include "support/build_sanitizers.hpp"
#include "support/call_records.hpp"
#include "support/site_addresses.hpp"

namespace pbx::testing {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr int kStreamingSite = 1;  // silence=6
constexpr int kQuietSite = 2;      // silence=4
constexpr int kLaterSite = 3;      // silence=9
constexpr auto kQuietInterval = 4s;
constexpr auto kLaterInterval = 9s;
// What any awaited entry is given: far beyond the intervals, far short of
// the hour a step back used to add.
constexpr auto kEntryLimit = 30s;

// The library Debian's faketime package installs, for this machine's
// architecture.
std::optional<std::filesystem::path> FakeTimeLibrary() {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/usr/lib", ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto candidate = it->path() / "faketime" / "libfaketime.so.1";
    if (std::filesystem::exists(candidate))
      return candidate;
  }
  return std::nullopt;
}

// The [Sites] line of `site` at its address, with `options` after it.
std::string SiteLine(int site, const std::string& options) {
  return std::to_string(site) + "=" + SiteAddress(site) + options + "\n";
}

class ClockSteps : public CollectorFixture {
 protected:
  // The offset of the collector's wall clock from the real one, in
  // libfaketime's words ("+0", "-1h", "+23h"); read at the collector's next
  // look at the time.
  void SetOffset(const std::string& offset) const {
    std::ofstream(OffsetFile(), std::ios::trunc) << offset << "\n";
  }
  std::filesystem::path OffsetFile() const { return folder.Path() / "faketime.rc"; }

  // Sets the offset just after the streaming site's next write, so that
  // ticks see the step before that site's next chunk comes.
  void StepAfterAWrite(const StreamSender& sender, const std::string& offset) const {
    const std::size_t sent = sender.SentBytes();
    ASSERT_TRUE(WaitUntil([&] { return sender.SentBytes() > sent; }, 10s)) << Errors(Log());
    SetOffset(offset);
  }

  // Waits for `text` in the event log; the time since `started` when it
  // showed, or nothing when it did not within kEntryLimit.
  std::optional<Steady::duration> WaitForEntry(const std::string& text) const {
    if (!WaitUntil([&] { return Log().find(text) != std::string::npos; }, kEntryLimit))
      return std::nullopt;
    return Steady::now() - started;
  }

  Steady::time_point started;
};

TEST_F(ClockSteps, ADayForwardAndAnHourBackBringNoFalseSilenceAndPutNoWarningOff) {
  if (!kBuildSanitizers.empty())
    GTEST_SKIP() << "a sanitizer's runtime must come first, before any preloaded library";
  const auto library = FakeTimeLibrary();
  ASSERT_TRUE(library) << "libfaketime.so.1 is missing: scripts/install-deps installs it "
                          "(Debian package faketime)";
  SetOffset("+0");
  environment = {"LD_PRELOAD=" + library->string(),
                 "FAKETIME_TIMESTAMP_FILE=" + OffsetFile().string(), "FAKETIME_NO_CACHE=1",
                 "FAKETIME_DONT_FAKE_MONOTONIC=1"};
  // Before the start: the intervals count from later, so a warning that came
  // sooner than an interval after this came too soon.
  started = Steady::now();
  ASSERT_NO_FATAL_FAILURE(Start({.sites = SiteLine(kStreamingSite, ",silence=6") +
                                          SiteLine(kQuietSite, ",udp,silence=5") +
                                          SiteLine(kLaterSite, ",udp,silence=12")}));
  StreamSender sender(kStreamingSite, SiteAddress(kStreamingSite), port,
                      {.writeSize = 64, .pause = 2500ms});
  sender.Start(1u << 20);

  // After the first tick, which takes the clocks as they stand.
  std::this_thread::sleep_for(1s);
  ASSERT_NO_FATAL_FAILURE(StepAfterAWrite(sender, "-1h"));
  const auto quiet = WaitForEntry("Site 2 (" + SiteAddress(kQuietSite) + ", udp) is silent");
  EXPECT_TRUE(quiet) << "not warned within " << kEntryLimit.count() << " s\n" << Errors(Log());
  if (quiet) {
    EXPECT_GE(*quiet, kQuietInterval) << "warned before its interval passed";
  }

  ASSERT_NO_FATAL_FAILURE(StepAfterAWrite(sender, "+23h"));
  const auto later = WaitForEntry("Site 3 (" + SiteAddress(kLaterSite) + ", udp) is silent");
  ASSERT_TRUE(later) << "not warned within " << kEntryLimit.count() << " s\n" << Errors(Log());
  EXPECT_GE(*later, kLaterInterval) << "warned before its interval passed";

  sender.Stop();
  ASSERT_FALSE(sender.PeerWentAway()) << Errors(Log());
  const std::string log = Log();
  ASSERT_EQ(Terminate(), 0) << Errors(log);
  const std::string streaming = "Site 1 (" + SiteAddress(kStreamingSite) + ")";
  EXPECT_EQ(Count(log, streaming + " is silent"), 0u) << Errors(log);
  EXPECT_EQ(Count(log, streaming + " sends again"), 0u) << Errors(log);
  EXPECT_EQ(Count(log, " is silent"), 2u) << Errors(log);
  EXPECT_EQ(Count(log, "The system clock jumped back by 1 h: "), 1u) << Errors(log);
  EXPECT_EQ(Count(log, "The system clock jumped forward by 1 d: "), 1u) << Errors(log);
  EXPECT_EQ(Count(log, "The system clock jumped"), 2u) << Errors(log);
  EXPECT_TRUE(WaitForSite(kStreamingSite, Cleaned(sender.Sent()), 10s))
      << "what site 1 sent is not all in its files";
}

}  // namespace
}  // namespace pbx::testing
