// Links planted in the data folder by someone who may write there. The name of
// a site's next file is guessable: the generator is seeded from the time of
// day when the collector starts, and the name holds the time of the opening.
// A link under that name, or under a leftover's name, must never lead the
// collector to write to, rename or delete a file outside the folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "capture/capture_name.hpp"
#include "capture/output_files.hpp"
#include "collector_fixture.hpp"
#include "platform/clock.hpp"
#include "raw_connection.hpp"
#include "site_files.hpp"
#include "support/call_records.hpp"
#include "support/site_addresses.hpp"

namespace pbx::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kSite = 1;
// More seeds than this (the start took long, or it is just after midnight,
// where the time of day has fine steps) are too many links to plant.
constexpr std::size_t kMostSeeds = 20000;

std::string Stamp(const platform::LocalDateTime& t) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return text;
}

// The first suffix drawn by a generator seeded as the collector seeds its own,
// for every seed from `from` to `to`.
std::vector<std::string> FirstSuffixes(float from, float to) {
  std::vector<std::string> suffixes;
  auto random = platform::MakeRandom();
  for (float seed = from; seed <= to && suffixes.size() <= kMostSeeds;
       seed = std::nextafter(seed, to + 1.0f)) {
    random->Seed(seed);
    suffixes.push_back(FileSuffix(random->Next()));
  }
  return suffixes;
}

// The contents of the plain files (no links) in `data` whose names end in
// `extension`, joined in name order.
std::string PlainFiles(const fs::path& data, const std::string& extension) {
  std::vector<fs::path> paths;
  for (const auto& entry : fs::directory_iterator(data)) {
    if (!entry.is_symlink() && entry.is_regular_file() && entry.path().extension() == extension)
      paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());
  std::string joined;
  for (const auto& path : paths)
    joined += ReadFile(path);
  return joined;
}

class PlantedLinks : public CollectorFixture {};

TEST_F(PlantedLinks, ALinkUnderTheNextFilesNameIsNotFollowedAndIsReported) {
  const auto clock = platform::MakeClock();
  const fs::path target = folder.Path() / "outside.txt";
  WriteFile(target, "not the collector's\n");
  const float before = clock->SecondsSinceMidnight();
  ASSERT_NO_FATAL_FAILURE(Start({.sites = UdpSite(kSite)}));
  const float after = clock->SecondsSinceMidnight();
  if (after < before)
    GTEST_SKIP() << "midnight passed during the start";
  const std::vector<std::string> suffixes = FirstSuffixes(before, after);
  if (suffixes.size() > kMostSeeds)
    GTEST_SKIP() << "too many possible seeds to plant a link for each";

  // Every name the site's first file can get in the next seconds.
  const std::string first = CallRecord(kSite, 0);
  std::size_t planted = 0;
  auto now = std::chrono::system_clock::now();
  for (int second = 0; second < 3; ++second) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now + std::chrono::seconds(second));
    std::tm tm{};
    localtime_r(&t, &tm);
    const std::string stamp =
        Stamp({tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec});
    for (const std::string& suffix : suffixes) {
      std::error_code exists;
      fs::create_symlink(
          target, folder.Data() / (std::to_string(kSite) + "_" + stamp + suffix + ".ip"), exists);
      planted += !exists;
    }
  }
  ASSERT_GT(planted, 0u);

  DatagramSocket udp(SiteAddress(kSite));
  ASSERT_TRUE(udp.Send(port, first));
  const bool reported = WaitUntil(
      [&] { return Count(Log(), "Failed to create temporary output file for site: 1") == 1; }, 10s);
  EXPECT_TRUE(reported) << "the first file was opened through a link without a word\n"
                        << Errors(Log());
  EXPECT_EQ(Count(Log(), "Too many levels of symbolic links"), 1u) << Errors(Log());
  EXPECT_EQ(ReadFile(target), "not the collector's\n");

  // The first datagram is held, and the next try draws the next suffix,
  // which no link holds: both datagrams land there, in order.
  const std::string second = CallRecord(kSite, 1);
  ASSERT_TRUE(udp.Send(port, second));
  const std::string both = Cleaned(first + second);
  EXPECT_TRUE(WaitUntil([&] { return PlainFiles(folder.Data(), ".ip") == both; }, 10s))
      << Errors(Log());
  const std::string log = Log();
  EXPECT_EQ(Terminate(), 0) << Errors(log);
  EXPECT_EQ(ReadFile(target), "not the collector's\n");
  EXPECT_EQ(PlainFiles(folder.Data(), ".dat"), both);
  std::size_t links = 0;
  for (const auto& entry : fs::directory_iterator(folder.Data()))
    links += entry.is_symlink() && entry.path().extension() == ".ip";
  EXPECT_EQ(links, planted) << "the shutdown's pass renamed or deleted a link";
  Figures(
      "link under the next file's name",
      {{"links_planted", double(planted)}, {"error_entries", double(Count(log, "Procedure: "))}});
}

TEST_F(PlantedLinks, ALinkNamedLikeALeftoverIsLeftAloneByEveryPass) {
  fs::create_directory(folder.Data());
  const fs::path full = folder.Path() / "full.txt";
  const fs::path empty = folder.Path() / "empty.txt";
  WriteFile(full, "not the collector's\n");
  WriteFile(empty, "");
  fs::create_symlink(full, folder.Data() / "1_20140116093015000FF.ip");
  fs::create_symlink(empty, folder.Data() / "1_20140116093016000FF.ip");
  ASSERT_NO_FATAL_FAILURE(Start({.fileInterval = 1, .sites = UdpSite(kSite)}));
  DatagramSocket udp(SiteAddress(kSite));
  const std::string record = CallRecord(kSite, 0);
  ASSERT_TRUE(udp.Send(port, record));
  // A timed rotation finishes the site's file while the links stay.
  EXPECT_TRUE(WaitUntil([&] { return folder.SiteData(kSite, ".dat") == Cleaned(record); }, 10s))
      << Errors(Log());
  const std::string log = Log();
  EXPECT_EQ(Terminate(), 0) << Errors(log);
  EXPECT_EQ(Count(log, "Procedure: "), 0u) << Errors(log);
  EXPECT_TRUE(fs::is_symlink(folder.Data() / "1_20140116093015000FF.ip"));
  EXPECT_TRUE(fs::is_symlink(folder.Data() / "1_20140116093016000FF.ip"));
  EXPECT_EQ(ReadFile(full), "not the collector's\n");
  EXPECT_TRUE(fs::exists(empty));
}

}  // namespace
}  // namespace pbx::testing
