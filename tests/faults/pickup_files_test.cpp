// The files a pickup job reads: a site that connects, sends one record and
// closes again and again within one second leaves files whose names sort in
// the order of its records, and with finish_on_close=1 each is finished (.dat)
// soon after its close; without it the file that waits for the rotation shows
// in the status file and in --status.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "collector_fixture.hpp"
#include "raw_connection.hpp"
#include "site_files.hpp"
#include "support/call_records.hpp"
#include "support/site_addresses.hpp"

namespace pbx::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kSite = 3;
constexpr int kCycles = 20;
// How long a closed file may take to be finished with finish_on_close=1.
constexpr auto kFinishBound = 1s;

// Polls `condition` every millisecond until it holds or `limit` passes: the
// cycles are to fit in about one second.
template <typename Condition>
bool PollUntil(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::size_t FinishedFiles(const std::filesystem::path& data) {
  std::size_t finished = 0;
  for (const CaptureFile& file : SiteFiles(data, kSite))
    finished += file.extension == ".dat";
  return finished;
}

class PickupFiles : public CollectorFixture, public ::testing::WithParamInterface<bool> {
 protected:
  bool FinishOnClose() const { return GetParam(); }

  // Connects, sends record `n` and closes, then waits until the collector has
  // handled the close (its entry) and, with finish_on_close, until the file
  // is finished. False when a wait outlasted its bound.
  bool Cycle(int n) {
    {
      RawConnection connection(SiteAddress(kSite), port);
      const std::string record = CallRecord(kSite, n);
      if (connection.Send(record) != record.size())
        return false;
      connection.Close();
    }
    const std::size_t closes = static_cast<std::size_t>(n) + 1;
    if (!PollUntil([&] { return Count(Log(), " connection closed.") >= closes; }, 5s))
      return false;
    return !FinishOnClose() ||
           PollUntil([&] { return FinishedFiles(folder.Data()) >= closes; }, kFinishBound);
  }
};

TEST_P(PickupFiles, ConnectionsOfOneSiteInOneSecondLeaveFilesInTheOrderOfTheirRecords) {
  ASSERT_NO_FATAL_FAILURE(Start({.sites = TcpSites(kSite, kSite),
                                 .serviceKeys = std::string("status_interval=1\nfinish_on_close=") +
                                                (FinishOnClose() ? "1" : "0") + "\n"}));
  // From the start of a second, so that the cycles share it as far as the
  // machine lets them.
  std::this_thread::sleep_until(
      std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now()));
  for (int n = 0; n < kCycles; ++n)
    ASSERT_TRUE(Cycle(n)) << "cycle " << n << (FinishOnClose() ? ": not finished in time" : "")
                          << "\n"
                          << Errors(Log());

  // One file per connection; by name, the records in the order they were sent.
  const std::vector<CaptureFile> files = SiteFiles(folder.Data(), kSite);
  ASSERT_EQ(files.size(), static_cast<std::size_t>(kCycles)) << Errors(Log());
  std::set<std::string> seconds;
  for (int n = 0; n < kCycles; ++n) {
    const CaptureFile& file = files[static_cast<std::size_t>(n)];
    EXPECT_EQ(file.contents, Cleaned(CallRecord(kSite, n))) << file.name;
    EXPECT_EQ(file.extension, FinishOnClose() ? ".dat" : ".ip") << file.name;
    seconds.insert(file.stamp);
  }

  if (!FinishOnClose()) {
    // The newest closed file waits for the rotation: the status file and
    // --status name it.
    const std::string newest = files.back().name;
    const std::filesystem::path statusFile = folder.Path() / "pbxcollector.prom";
    const std::string sample = "# detail site_waiting_file{site=\"" + std::to_string(kSite) +
                               "\",address=\"" + SiteAddress(kSite) +
                               "\",transport=\"tcp\",file=\"" + newest + "\"}\n";
    EXPECT_TRUE(PollUntil(
        [&] {
          std::error_code missing;
          return std::filesystem::exists(statusFile, missing) &&
                 ReadFile(statusFile).find(sample) != std::string::npos;
        },
        5s))
        << sample;
    ChildProcess status(folder.Program(), {"--status"}, folder.Path());
    EXPECT_EQ(status.WaitForExit(10s), 0) << status.Stdout();
    EXPECT_NE(status.Stdout().find("WAITING FILE"), std::string::npos) << status.Stdout();
    EXPECT_NE(status.Stdout().find(newest), std::string::npos) << status.Stdout();
    EXPECT_NE(status.Stdout().find("1 site has a closed file that waits, unfinished (.ip), for "
                                   "the next rotation"),
              std::string::npos)
        << status.Stdout();
  }
  const std::string log = Log();
  EXPECT_EQ(Terminate(), 0) << Errors(log);
  EXPECT_EQ(Count(log, "Procedure: "), 0u) << Errors(log);
  EXPECT_EQ(FinishedFiles(folder.Data()), static_cast<std::size_t>(kCycles))
      << "the stop finishes what waits";
  Figures(FinishOnClose() ? "connect-send-close cycles, finish_on_close=1"
                          : "connect-send-close cycles, finish_on_close=0",
          {{"files", double(files.size())}, {"seconds_spanned", double(seconds.size())}});
}

INSTANTIATE_TEST_SUITE_P(FinishOnClose, PickupFiles, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "FinishedAtTheClose" : "FinishedAtTheRotation";
                         });

}  // namespace
}  // namespace pbx::testing
