// The output file table: names, opening in append mode, the index check and the
// closing of all files.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

#include "capture_fixture.hpp"
#include "core/run_time_error.hpp"

namespace pbx::testing {
namespace {

using OutputFileTableTest = CaptureTest;

constexpr float kDrawFF = 0.0002552f;  // suffix 000FF

TEST_F(OutputFileTableTest, NamesCarryTheUnpaddedSiteNumberLocalTimeAndSuffix) {
  struct Case {
    std::int32_t site;
    platform::LocalDateTime now;
    const char* name;
  };
  const Case cases[] = {
      {12, {2014, 1, 16, 9, 30, 15}, "12_20140116093015000FF.ip"},
      {0, {2014, 1, 16, 9, 30, 15}, "0_20140116093015000FF.ip"},
      {999, {2014, 1, 16, 9, 30, 15}, "999_20140116093015000FF.ip"},
      {7, {2009, 2, 3, 4, 5, 6}, "7_20090203040506000FF.ip"},
      {1000, {2023, 12, 31, 23, 59, 59}, "1000_20231231235959000FF.ip"},
  };
  for (const auto& c : cases) {
    clock.now = c.now;
    random.script.push_back(kDrawFF);
    ASSERT_TRUE(files.CreateOutputFile(c.site)) << "site " << c.site;
    EXPECT_TRUE(files.IsOpen(c.site));
    EXPECT_TRUE(std::filesystem::is_regular_file(InData(c.name))) << "site " << c.site;
  }
  EXPECT_EQ(Names().size(), std::size(cases));
  EXPECT_TRUE(log.entries.empty());
}

TEST_F(OutputFileTableTest, AppendsToAFileOfTheSameNameWithoutTruncatingIt) {
  WriteFile(InData("12_20140116093015000FF.ip"), "earlier\n");
  random.script.push_back(kDrawFF);
  ASSERT_TRUE(files.CreateOutputFile(12));
  files.Write(12, "later\n");
  files.CloseAllFiles();
  EXPECT_EQ(ReadFile(InData("12_20140116093015000FF.ip")), "earlier\nlater\n");
}

TEST_F(OutputFileTableTest, ASuffixWhoseFinishedFileExistsIsDrawnAgain) {
  constexpr float kDrawA = 0.0000105f;  // suffix 0000A
  WriteFile(InData("12_20140116093015000FF.dat"), "finished\n");
  random.script = {kDrawFF, kDrawA};
  ASSERT_TRUE(files.CreateOutputFile(12));
  files.Write(12, "new\n");
  files.CloseAllFiles();
  EXPECT_EQ(Names(),
            (std::vector<std::string>{"12_201401160930150000A.ip", "12_20140116093015000FF.dat"}));
  EXPECT_EQ(ReadFile(InData("12_201401160930150000A.ip")), "new\n");
}

TEST_F(OutputFileTableTest, ALinkUnderTheNextFilesNameIsNotFollowed) {
  // The clock and the generator make the name known, as the time of day makes
  // it guessable to anyone who can write to the data folder.
  TempFolder outside;
  const std::filesystem::path target = outside.Path() / "passwd";
  WriteFile(target, "root:x:0:0\n");
  std::filesystem::create_symlink(target, InData("12_20140116093015000FF.ip"));
  random.script.push_back(kDrawFF);
  Chunk(12, "CALL");
  const std::string path = dataFolder + "12_20140116093015000FF.ip";
  EXPECT_EQ(
      log.entries,
      (std::vector<LoggedEntry>{
          ErrorEntry("open " + path + ": Too many levels of symbolic links", "CreateOutputFile"),
          ErrorEntry("Failed to create temporary output file for site: 12", "DataArrival")}));
  EXPECT_FALSE(files.IsOpen(12));
  EXPECT_EQ(ReadFile(target), "root:x:0:0\n");
  EXPECT_TRUE(std::filesystem::is_symlink(InData("12_20140116093015000FF.ip")));

  // The next try draws a new name, and the chunk lands there.
  log.entries.clear();
  writer.RetryHeld();
  ASSERT_EQ(log.entries.size(), 1u) << "only the end of the outage";
  EXPECT_EQ(log.entries[0].type, kTypeInformation);
  EXPECT_TRUE(files.IsOpen(12));
  files.CloseAllFiles();
  const std::vector<std::string> described = Files();
  EXPECT_NE(std::find(described.begin(), described.end(), "12.ip:call"), described.end())
      << ::testing::PrintToString(described);
}

TEST_F(OutputFileTableTest, RefusesSitesOutsideTheTable) {
  for (const std::int32_t site : {-1, 1001, INT_MIN, INT_MAX}) {
    log.entries.clear();
    EXPECT_FALSE(files.CreateOutputFile(site)) << "site " << site;
    EXPECT_EQ(log.entries,
              std::vector<LoggedEntry>{ErrorEntry("Subscript out of range", "CreateOutputFile")})
        << "site " << site;
    EXPECT_THROW(files.IsOpen(site), RunTimeError) << "site " << site;
    EXPECT_THROW(files.CloseSiteFile(site), RunTimeError) << "site " << site;
  }
  EXPECT_TRUE(Names().empty());
}

TEST_F(OutputFileTableTest, AMissingDataFolderIsOneReportAndNoFile) {
  dataFolder = folder.WithSeparator() + "gone/";
  random.script.push_back(kDrawFF);
  EXPECT_FALSE(files.CreateOutputFile(3));
  EXPECT_EQ(log.entries,
            std::vector<LoggedEntry>{ErrorEntry("open " + dataFolder +
                                                    "3_20140116093015000FF.ip: No such file or "
                                                    "directory",
                                                "CreateOutputFile")});
  EXPECT_FALSE(files.IsOpen(3));
}

TEST_F(OutputFileTableTest, CloseAllFilesClosesTheSitesUpToTheHighestSite) {
  sites.maxSite = 7;
  for (const std::int32_t site : {0, 3, 7, 9})
    ASSERT_TRUE(files.CreateOutputFile(site));
  files.CloseAllFiles();
  for (const std::int32_t site : {0, 3, 7})
    EXPECT_FALSE(files.IsOpen(site)) << "site " << site;
  // No site above maxSite is in the site table, so none is visited.
  EXPECT_TRUE(files.IsOpen(9));
  EXPECT_EQ(fso.closed.size(), 3u);
  EXPECT_TRUE(log.entries.empty());

  files.CloseAllFiles();
  EXPECT_EQ(fso.closed.size(), 3u) << "a closed file is closed once";
  EXPECT_TRUE(log.entries.empty());
}

TEST_F(OutputFileTableTest, AFailingCloseIsReportedAndTheOtherFilesStillClose) {
  sites.maxSite = 3;
  for (const std::int32_t site : {1, 2, 3})
    ASSERT_TRUE(files.CreateOutputFile(site));
  fso.failClose = [](std::string_view name) { return name.starts_with("2_"); };
  const std::vector<std::string> names = Names();
  ASSERT_EQ(names.size(), 3u);

  files.CloseAllFiles();

  EXPECT_EQ(log.entries,
            std::vector<LoggedEntry>{
                ErrorEntry(FaultyFileSystem::InjectedFailure("close", names[1]), "CloseAllFiles")});
  for (const std::int32_t site : {1, 2, 3})
    EXPECT_FALSE(files.IsOpen(site)) << "site " << site;
  EXPECT_EQ(fso.closed, names);
  EXPECT_THROW(files.Write(2, "x"), RunTimeError) << "a closed file takes no data";

  // The site's next file is a new one.
  ASSERT_TRUE(files.CreateOutputFile(2));
  files.Write(2, "x");
  EXPECT_EQ(Names().size(), 4u);
}

TEST_F(OutputFileTableTest, ClosingOneSiteClearsItsFlagEvenWhenTheCloseFails) {
  ASSERT_TRUE(files.CreateOutputFile(5));
  ASSERT_TRUE(files.CreateOutputFile(6));
  const std::vector<std::string> names = Names();
  ASSERT_EQ(names.size(), 2u);
  fso.failClose = [](std::string_view) { return true; };
  // The failure goes to the report of the procedure that closed the file.
  files.CloseSiteFile(5, "Socket Close");
  EXPECT_EQ(log.entries,
            std::vector<LoggedEntry>{
                ErrorEntry(FaultyFileSystem::InjectedFailure("close", names[0]), "Socket Close")});
  EXPECT_EQ(fso.closed, std::vector<std::string>{names[0]});
  EXPECT_FALSE(files.IsOpen(5));
  EXPECT_TRUE(files.IsOpen(6));
  EXPECT_NO_THROW(files.CloseSiteFile(5)) << "closing a closed site does nothing";
}

}  // namespace
}  // namespace pbx::testing
