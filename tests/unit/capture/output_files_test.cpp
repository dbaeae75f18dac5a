// The output file table: names, their order and their uniqueness, the index
// check and the closing of all files.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

#include "capture/capture_name.hpp"
#include "capture_fixture.hpp"
#include "core/run_time_error.hpp"

namespace pbx::testing {
namespace {

using OutputFileTableTest = CaptureTest;

TEST_F(OutputFileTableTest, NamesCarryTheUnpaddedSiteNumberLocalTimeAndMicrosecondSuffix) {
  struct Case {
    std::int32_t site;
    platform::LocalDateTime now;
    int microsecond;
    const char* name;
  };
  const Case cases[] = {
      {12, {2014, 1, 16, 9, 30, 15}, 255, "12_20140116093015000FF.ip"},
      {0, {2014, 1, 16, 9, 30, 15}, 0, "0_2014011609301500000.ip"},
      {999, {2014, 1, 16, 9, 30, 15}, 999999, "999_20140116093015F423F.ip"},
      {7, {2009, 2, 3, 4, 5, 6}, 10, "7_200902030405060000A.ip"},
      {1000, {2023, 12, 31, 23, 59, 59}, 65536, "1000_2023123123595910000.ip"},
  };
  for (const auto& c : cases) {
    clock.now = c.now;
    clock.microsecond = c.microsecond;
    ASSERT_TRUE(files.CreateOutputFile(c.site)) << "site " << c.site;
    EXPECT_TRUE(files.IsOpen(c.site));
    EXPECT_EQ(files.OpenPath(c.site), dataFolder + c.name) << "site " << c.site;
    EXPECT_TRUE(std::filesystem::is_regular_file(InData(c.name))) << "site " << c.site;
  }
  EXPECT_EQ(Names().size(), std::size(cases));
  EXPECT_TRUE(log.entries.empty());
}

// The names one site's files get, one after another, in a data folder that
// holds `existing` before the first and `planted` after it (a name with "@"
// before it is a link to a file outside): each later one sorts after the one
// before within its second, and no name in use is taken or followed.
TEST_F(OutputFileTableTest, FilesOfASiteInOneSecondTakeRisingNamesPastEveryNameInUse) {
  struct Open {
    int second;
    int microsecond;
    const char* name;  // the file it creates
  };
  struct Case {
    const char* why;
    std::vector<std::string> existing;
    std::vector<std::string> planted;
    std::vector<Open> opens;
  };
  // Stamps of 2014-01-16 09:30:SS, site 12.
  const Case cases[] = {
      {"each next one in the second, even when the clock says an earlier microsecond",
       {},
       {},
       {{15, 500, "12_20140116093015001F4.ip"},
        {15, 500, "12_20140116093015001F5.ip"},
        {15, 100, "12_20140116093015001F6.ip"},
        {15, 900, "12_2014011609301500384.ip"}}},
      {"a later second starts from its microsecond again",
       {},
       {},
       {{15, 900, "12_2014011609301500384.ip"}, {16, 3, "12_2014011609301600003.ip"}}},
      {"past the largest name of the second found in the folder at the first file, of any "
       "extension or random suffix, but not past those of other sites or seconds",
       {"12_2014011609301500010.dat", "12_20140116093015000FF.ip", "12_20140116093015F0000.txt",
        "13_20140116093015FFFFF.dat", "12_20140116093014FFFFF.dat", "@12_20140116093016FFFFF.ip"},
       {},
       {{15, 0, "12_20140116093015F0001.ip"}, {16, 0, "12_2014011609301600000.ip"}}},
      {"a name whose open or finished file appeared since is passed over, as is a link, which "
       "is left as it is",
       {},
       {"12_2014011609301600001.ip", "12_2014011609301600002.dat", "@12_2014011609301600003.ip"},
       {{16, 0, "12_2014011609301600000.ip"}, {16, 0, "12_2014011609301600004.ip"}}},
  };
  const TempFolder outside;
  const std::filesystem::path target = outside.Path() / "passwd";
  WriteFile(target, "root:x:0:0\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const TempFolder data;
    const std::string folderPath = data.WithSeparator();
    OutputFileTable table{fso, clock, reporting, sites, folderPath, std::chrono::milliseconds(0)};
    const auto plant = [&](const std::vector<std::string>& names) {
      for (const std::string& name : names) {
        if (name.starts_with('@')) {
          std::filesystem::create_symlink(target, data.Path() / name.substr(1));
        } else {
          WriteFile(data.Path() / name, "earlier\n");
        }
      }
    };
    plant(c.existing);
    for (std::size_t i = 0; i < c.opens.size(); ++i) {
      const Open& open = c.opens[i];
      clock.now = {2014, 1, 16, 9, 30, open.second};
      clock.microsecond = open.microsecond;
      ASSERT_TRUE(table.CreateOutputFile(12)) << ::testing::PrintToString(log.messages());
      EXPECT_EQ(table.OpenPath(12), folderPath + open.name);
      table.Write(12, "new\n");
      if (i == 0)
        plant(c.planted);
    }
    table.CloseAllFiles();
    for (const auto* names : {&c.existing, &c.planted}) {
      for (const std::string& name : *names) {
        if (name.starts_with('@')) {
          EXPECT_TRUE(std::filesystem::is_symlink(data.Path() / name.substr(1))) << name;
        } else {
          EXPECT_EQ(ReadFile(data.Path() / name), "earlier\n") << name;
        }
      }
    }
    for (const Open& open : c.opens)
      EXPECT_EQ(ReadFile(data.Path() / open.name), "new\n") << open.name;
  }
  EXPECT_EQ(ReadFile(target), "root:x:0:0\n");
  EXPECT_TRUE(log.entries.empty()) << ::testing::PrintToString(log.messages());
}

TEST_F(OutputFileTableTest, ASecondWithoutANameLeftFailsTheOpenUntilTheNextSecond) {
  // The largest suffix of the second is in use: none is left after it.
  WriteFile(InData("12_20140116093015FFFFF.dat"), "picked up soon\n");
  Chunk(12, "CALL");
  EXPECT_EQ(log.entries,
            (std::vector<LoggedEntry>{
                ErrorEntry("No file name left for site 12 in the second 20140116093015: its last "
                           "suffix, FFFFF, is taken",
                           "CreateOutputFile"),
                ErrorEntry("Failed to create temporary output file for site: 12", "DataArrival")}));
  EXPECT_FALSE(files.IsOpen(12));
  EXPECT_TRUE(writer.Holds(12));

  // The chunk waits in memory and lands once the clock has moved on.
  clock.now.second = 16;
  writer.RetryHeld();
  EXPECT_TRUE(files.IsOpen(12));
  files.CloseAllFiles();
  EXPECT_EQ(ReadFile(InData("12_2014011609301600000.ip")), "call");
  EXPECT_EQ(ReadFile(InData("12_20140116093015FFFFF.dat")), "picked up soon\n");
}

TEST_F(OutputFileTableTest, ARunOfTakenNamesFailsTheOpenAndTheNextTryGoesOnPastIt) {
  // Names planted in the data folder after the table has looked at it.
  ASSERT_TRUE(files.CreateOutputFile(12));
  files.CloseAllFiles();
  for (int suffix = 1; suffix <= OutputFileTable::kMostTakenNames; ++suffix)
    WriteFile(InData("12_20140116093015" + SuffixText(static_cast<std::uint32_t>(suffix)) + ".ip"),
              "");
  EXPECT_FALSE(files.CreateOutputFile(12));
  EXPECT_EQ(log.entries,
            (std::vector<LoggedEntry>{ErrorEntry(
                "No file name left for site 12 in the second 20140116093015: " +
                    std::to_string(OutputFileTable::kMostTakenNames) + " names in a row are taken",
                "CreateOutputFile")}));
  ASSERT_TRUE(files.CreateOutputFile(12));
  EXPECT_EQ(files.OpenPath(12),
            dataFolder + "12_20140116093015" +
                SuffixText(static_cast<std::uint32_t>(OutputFileTable::kMostTakenNames) + 1) +
                ".ip");
}

// Valid sites run from 0 to 1000, so -1 and 1001 are the nearest values outside. CreateOutputFile
// turns the error into a report and returns false, while IsOpen and CloseSiteFile let it reach the
// caller.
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
  EXPECT_FALSE(files.CreateOutputFile(3));
  EXPECT_EQ(log.entries,
            std::vector<LoggedEntry>{ErrorEntry("open " + dataFolder +
                                                    "3_2014011609301500000.ip: No such file or "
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

// Two sites are open so that the test can show that closing one leaves the other's flag alone.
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
  // The flag was cleared despite the failure, so this call finds nothing to close.
  EXPECT_NO_THROW(files.CloseSiteFile(5)) << "closing a closed site does nothing";
}

}  // namespace
}  // namespace pbx::testing
