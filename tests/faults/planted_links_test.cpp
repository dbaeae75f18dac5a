// Links planted in the data folder by someone who may write there. The name of
// a site's next file is guessable: it holds the time of the opening, and its
// suffix lies past every name of that second the folder holds. A link under
// that name, or under a leftover's name, must never lead the collector to
// write to, rename or delete a file outside the folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_name.hpp"
#include "collector_fixture.hpp"
#include "raw_connection.hpp"
#include "site_files.hpp"
#include "support/call_records.hpp"
#include "support/site_addresses.hpp"

namespace pbx::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kSite = 1;
// The suffix of the leftover planted in a second: the names after it, to the
// last, are links.
constexpr std::uint32_t kLeftoverSuffix = kLastSuffix - 15;

std::string Stamp(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

std::string Name(const std::string& stamp, std::uint32_t suffix, const char* extension) {
  return std::to_string(kSite) + "_" + stamp + SuffixText(suffix) + extension;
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

TEST_F(PlantedLinks, LinksUnderEveryNameLeftInASecondAreNeverFollowed) {
  const fs::path target = folder.Path() / "outside.txt";
  WriteFile(target, "not the collector's\n");
  ASSERT_NO_FATAL_FAILURE(Start({.sites = UdpSite(kSite)}));
  // For the next second, a leftover, and links under every name after it:
  // the first file, opened in that second, has no name but a link's.
  // The second after the next when this one is nearly over, so that the
  // planting has half a second at least.
  const auto now = std::chrono::system_clock::now();
  auto next = std::chrono::ceil<std::chrono::seconds>(now);
  if (next - now < std::chrono::milliseconds(500))
    next += std::chrono::seconds(1);
  const std::string stamp = Stamp(next);
  const std::string leftovers = "leftover\n";
  WriteFile(folder.Data() / Name(stamp, kLeftoverSuffix, ".dat"), leftovers);
  std::size_t planted = 0;
  for (std::uint32_t suffix = kLeftoverSuffix + 1; suffix <= kLastSuffix; ++suffix) {
    fs::create_symlink(target, folder.Data() / Name(stamp, suffix, ".ip"));
    ++planted;
  }
  ASSERT_LT(std::chrono::system_clock::now(), next) << "planting outlasted the second";
  std::this_thread::sleep_until(next);

  DatagramSocket udp(SiteAddress(kSite));
  const std::string first = CallRecord(kSite, 0);
  ASSERT_TRUE(udp.Send(port, first));
  // Held while the second lasts, then written in a second after it.
  const std::string landed = leftovers + Cleaned(first);
  EXPECT_TRUE(WaitUntil([&] { return PlainFiles(folder.Data(), ".ip") == Cleaned(first); }, 15s))
      << Errors(Log());
  const std::vector<std::string> open = OpenFileNames(folder.Data());
  const std::string log = Log();
  EXPECT_EQ(Terminate(), 0) << Errors(log);
  EXPECT_EQ(ReadFile(target), "not the collector's\n");
  EXPECT_EQ(PlainFiles(folder.Data(), ".dat"), landed);
  std::size_t links = 0;
  for (const auto& entry : fs::directory_iterator(folder.Data()))
    links += entry.is_symlink() && entry.path().extension() == ".ip";
  EXPECT_EQ(links, planted) << "a pass renamed or deleted a link";

  // The file the datagram went to, beside the links.
  std::string file;
  for (const std::string& name : open) {
    if (!fs::is_symlink(folder.Data() / name))
      file = name;
  }
  ASSERT_FALSE(file.empty());
  const auto parts = ParseCaptureName(file);
  ASSERT_TRUE(parts) << file;
  EXPECT_GT(std::string(parts->stamp), stamp) << file;
  const std::size_t refusals = Count(log, "No file name left for site 1 in the second ");
  if (refusals == 0 && Count(log, "Failed to create temporary output file for site: 1") == 0)
    GTEST_SKIP() << "the datagram came after the planted second: no opening met the links";
  EXPECT_EQ(refusals, 1u) << "one report for the outage\n" << Errors(log);
  EXPECT_EQ(Count(log, ": its last suffix, FFFFF, is taken"), 1u) << Errors(log);
  EXPECT_EQ(Count(log, "Too many levels of symbolic links"), 0u) << Errors(log);
  Figures(
      "links under every name left in a second",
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
