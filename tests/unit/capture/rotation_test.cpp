// The finalisation pass on real folders, its failure table through the faulty
// file system, and the rotation timer's tick sequence.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "capture_fixture.hpp"

namespace pbx::testing {
namespace {

namespace fs = std::filesystem;
using FinalisationTest = CaptureTest;

// A file to create before the pass. Entries that leave out readOnly get an ordinary writable file.
struct Entry {
  const char* name;
  const char* contents;
  bool readOnly = false;
};

// Only the last extension decides, compared without regard to case: "two.dots.ip" qualifies, while
// "keep.ip.bak", "keep.ip." and the bare name "ip" do not. A file that qualifies is deleted when
// empty and renamed to .dat otherwise.
TEST_F(FinalisationTest, FinishesIpFilesOfAnyCaseAndLeavesEverythingElse) {
  const Entry before[] = {
      {"12_20140116093015000FF.ip", "record\r\n"},  // -> .dat
      {"upper.IP", "x"},                            // -> upper.dat
      {"mixed.Ip", "x"},                            // -> mixed.dat
      {"two.dots.ip", "x"},                         // -> two.dots.dat
      {"empty.ip", ""},                             // deleted
      {"readonly.ip", "", true},                    // deleted all the same
      {"keep.ip2", "x"},
      {"keep.ip.bak", "x"},
      {"keep.ip.", "x"},  // the extension is the empty text
      {"nodot", "x"},
      {"ip", "x"},
      {"done.dat", "x"},
      {"empty.txt", ""},
  };
  for (const auto& e : before) {
    WriteFile(InData(e.name), e.contents);
    // The permissions are taken away only after the contents are written. On POSIX systems
    // deleting a file needs write access to its folder and not to the file, so the pass can still
    // remove it.
    if (e.readOnly)
      fs::permissions(InData(e.name), fs::perms::owner_read | fs::perms::group_read);
  }
  // A folder whose own name ends in .ip must be neither renamed nor entered, so the file inside
  // keeps its name.
  fs::create_directory(InData("folder.ip"));
  WriteFile(InData("folder.ip") / "inner.ip", "x");

  finaliser.RenameFiles();

  const std::vector<std::string> expected = {
      "12_20140116093015000FF.dat",
      "done.dat",
      "empty.txt",
      "ip",
      "keep.ip.",
      "keep.ip.bak",
      "keep.ip2",
      "mixed.dat",
      "nodot",
      "two.dots.dat",
      "upper.dat",
  };
  EXPECT_EQ(Names(), expected);
  EXPECT_EQ(ReadFile(InData("12_20140116093015000FF.dat")), "record\r\n");
  EXPECT_TRUE(fs::is_directory(InData("folder.ip")));
  EXPECT_EQ(FileNames(InData("folder.ip")), std::vector<std::string>{"inner.ip"});
  EXPECT_TRUE(log.entries.empty());
  // One sync covers the whole pass, however many files were renamed or deleted.
  EXPECT_EQ(fso.folderSyncs, 1);
}

// One link points to a file with contents and one to an empty file, so that both branches are
// covered: following the first could rename something, following the second could delete
// something. The links and their targets all have to stay.
TEST_F(FinalisationTest, ALinkNamedLikeAnOpenFileIsNeverRenamedNorItsTargetTouched) {
  TempFolder outside;
  const fs::path full = outside.Path() / "full.ip";
  const fs::path empty = outside.Path() / "empty.ip";
  WriteFile(full, "not ours");
  WriteFile(empty, "");
  fs::create_symlink(full, InData("1_20140116093015000FF.ip"));
  fs::create_symlink(empty, InData("2_20140116093015000FF.ip"));
  finaliser.RenameFiles();
  EXPECT_TRUE(fs::is_symlink(InData("1_20140116093015000FF.ip")));
  EXPECT_TRUE(fs::is_symlink(InData("2_20140116093015000FF.ip")));
  EXPECT_EQ(FileNames(outside.Path()), (std::vector<std::string>{"empty.ip", "full.ip"}));
  EXPECT_EQ(ReadFile(full), "not ours");
  EXPECT_TRUE(log.entries.empty());
}

TEST_F(FinalisationTest, AnEmptyFolderGivesAQuietPass) {
  finaliser.RenameFiles();
  EXPECT_TRUE(log.entries.empty());
  EXPECT_EQ(fso.folderSyncs, 0) << "nothing changed, nothing to make durable";
}

// A plain POSIX rename would silently replace the old a.dat and lose its data. The pass must
// refuse instead, leave both files as they are and report the clash again each time, until the old
// file is gone and the waiting one can take the name.
TEST_F(FinalisationTest, AnExistingFinishedFileIsReportedOnEveryPassUntilItGoes) {
  WriteFile(InData("a.ip"), "new");
  WriteFile(InData("a.dat"), "old");
  const LoggedEntry failure = ErrorEntry(
      "rename " + dataFolder + "a.ip to " + dataFolder + "a.dat: File exists", "RenameFiles");

  for (int pass = 1; pass <= 2; ++pass) {
    // Cleared for each pass, so that exactly one report per pass is checked and not a growing
    // list.
    log.entries.clear();
    finaliser.RenameFiles();
    EXPECT_EQ(log.entries, std::vector<LoggedEntry>{failure}) << "pass " << pass;
    EXPECT_EQ(ReadFile(InData("a.ip")), "new") << "pass " << pass;
    EXPECT_EQ(ReadFile(InData("a.dat")), "old") << "pass " << pass;
  }

  fs::remove(InData("a.dat"));
  log.entries.clear();
  finaliser.RenameFiles();
  EXPECT_TRUE(log.entries.empty());
  EXPECT_EQ(Names(), std::vector<std::string>{"a.dat"});
  EXPECT_EQ(ReadFile(InData("a.dat")), "new");
}

TEST_F(FinalisationTest, AMissingFolderIsOneReport) {
  dataFolder = folder.WithSeparator() + "gone/";
  finaliser.RenameFiles();
  EXPECT_EQ(log.entries, std::vector<LoggedEntry>{ErrorEntry(
                             "list " + dataFolder + ": No such file or directory", "RenameFiles")});
}

// Without a listing the pass has nothing to work on: it reports once, leaves a.ip under its name
// and skips the folder sync.
TEST_F(FinalisationTest, AFailedListingEndsThePass) {
  WriteFile(InData("a.ip"), "x");
  fso.failList = true;
  finaliser.RenameFiles();
  EXPECT_EQ(log.entries,
            std::vector<LoggedEntry>{
                ErrorEntry(FaultyFileSystem::InjectedFailure("list", dataFolder), "RenameFiles")});
  EXPECT_EQ(Names(), std::vector<std::string>{"a.ip"});
  EXPECT_EQ(fso.folderSyncs, 0);
}

// When the size cannot be read, the pass cannot tell an empty file from a full one. It renames
// both to .dat, since deleting on a guess could destroy records, and reports each failed reading.
TEST_F(FinalisationTest, AnUnreadableSizeCountsAsNonEmpty) {
  WriteFile(InData("full.ip"), "x");
  WriteFile(InData("empty.ip"), "");
  fso.failSize = [](std::string_view) { return true; };
  finaliser.RenameFiles();

  EXPECT_EQ(Names(), (std::vector<std::string>{"empty.dat", "full.dat"}));
  EXPECT_EQ(ReadFile(InData("full.dat")), "x");
  std::vector<LoggedEntry> expected = {
      ErrorEntry(FaultyFileSystem::InjectedFailure("size", "full.ip"), "RenameFiles"),
      ErrorEntry(FaultyFileSystem::InjectedFailure("size", "empty.ip"), "RenameFiles"),
  };
  // Sorted as a copy, like the expected entries, so that the comparison does not depend on the
  // order in which the files were listed.
  std::vector<LoggedEntry> logged = log.entries;
  // The listing's order is the file system's own.
  std::sort(expected.begin(), expected.end(),
            [](auto& a, auto& b) { return a.message < b.message; });
  std::sort(logged.begin(), logged.end(), [](auto& a, auto& b) { return a.message < b.message; });
  EXPECT_EQ(logged, expected);
}

// Two files are renamed, two are deleted, and one of each kind fails. The failures must not stop
// the others, wherever they fall in the listing.
TEST_F(FinalisationTest, AFailedRenameOrDeleteIsReportedAndThePassGoesOn) {
  const Entry before[] = {
      {"a.ip", "x"}, {"stuck.ip", "x"}, {"b.ip", "x"}, {"e.ip", ""}, {"held.ip", ""}, {"f.ip", ""},
  };
  for (const auto& e : before)
    WriteFile(InData(e.name), e.contents);
  fso.failRename = [](std::string_view name) { return name == "stuck.ip"; };
  fso.failDelete = [](std::string_view name) { return name == "held.ip"; };

  finaliser.RenameFiles();

  EXPECT_EQ(Names(), (std::vector<std::string>{"a.dat", "b.dat", "held.ip", "stuck.ip"}));
  EXPECT_EQ(log.StartingWith("injected").size(), 2u);
  EXPECT_EQ(log.StartingWith("injected rename failure: stuck.ip"),
            std::vector<LoggedEntry>{ErrorEntry(
                FaultyFileSystem::InjectedFailure("rename", "stuck.ip"), "RenameFiles")});
  EXPECT_EQ(log.StartingWith("injected delete failure: held.ip"),
            std::vector<LoggedEntry>{
                ErrorEntry(FaultyFileSystem::InjectedFailure("delete", "held.ip"), "RenameFiles")});
  EXPECT_EQ(log.entries.size(), 2u);
  // The files that did change still need their sync, so a failure in the pass does not skip it.
  EXPECT_EQ(fso.folderSyncs, 1);

  // The next pass tries again.
  fso.failRename = nullptr;
  fso.failDelete = nullptr;
  log.entries.clear();
  finaliser.RenameFiles();
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.dat", "b.dat", "stuck.dat"}));
  EXPECT_TRUE(log.entries.empty());
}

// The sync comes after the renames, so its failure is reported but a.dat keeps its new name.
TEST_F(FinalisationTest, AFailedFolderSyncIsReported) {
  WriteFile(InData("a.ip"), "x");
  fso.failSync = true;
  finaliser.RenameFiles();
  EXPECT_EQ(Names(), std::vector<std::string>{"a.dat"});
  EXPECT_EQ(log.entries,
            std::vector<LoggedEntry>{
                ErrorEntry(FaultyFileSystem::InjectedFailure("sync", dataFolder), "RenameFiles")});
}

TEST_F(FinalisationTest, ARotationClosesAndFinishesTheOpenFiles) {
  sites.maxSite = 2;
  ASSERT_TRUE(files.CreateOutputFile(1));
  // Opened but never written to, so the rotation closes an empty file and the pass deletes it.
  ASSERT_TRUE(files.CreateOutputFile(2));
  files.Write(1, "one");
  finaliser.Rotate();
  EXPECT_FALSE(files.IsOpen(1));
  EXPECT_FALSE(files.IsOpen(2));
  EXPECT_EQ(Files(), std::vector<std::string>{"1.dat:one"}) << "the empty file of site 2 is gone";
  EXPECT_TRUE(log.entries.empty());
}

// The first rotation comes at tick number fileInterval, and each later one fileInterval + 1 ticks
// after the one before. With 3 that gives ticks 3, 7 and 11; with 600 it gives 600, 1201 and 1802.
TEST_F(FinalisationTest, TheTimerRotatesAtTheIntervalThenEveryIntervalPlusOneTicks) {
  struct Case {
    std::int32_t fileInterval;
    int ticks;
    std::vector<int> rotations;
  };
  const Case cases[] = {
      {1, 6, {1, 3, 5}},
      {3, 12, {3, 7, 11}},
      {600, 1802, {600, 1201, 1802}},
  };
  for (const auto& c : cases) {
    // The ticks are counted inside the Rotation, so each case starts with a new one.
    Rotation timer(fso, reporting, files, dataFolder);
    std::vector<int> rotations;
    for (int tick = 1; tick <= c.ticks; ++tick) {
      // A rotation is recognised by its listing of the folder, which happens even when there is
      // nothing to finish. A count that has grown after the tick means that this tick rotated.
      const int before = fso.listings;
      timer.FileTimerTick(c.fileInterval);
      if (fso.listings != before)
        rotations.push_back(tick);
    }
    EXPECT_EQ(rotations, c.rotations) << "file_interval " << c.fileInterval;
  }
  EXPECT_TRUE(log.entries.empty());
}

TEST_F(FinalisationTest, TheTimersRotationClosesTheOpenFiles) {
  ASSERT_TRUE(files.CreateOutputFile(4));
  files.Write(4, "data");
  // With an interval of 2 the first tick only counts and the file stays open; the second closes
  // and finishes it.
  finaliser.FileTimerTick(2);
  EXPECT_TRUE(files.IsOpen(4));
  finaliser.FileTimerTick(2);
  EXPECT_FALSE(files.IsOpen(4));
  EXPECT_EQ(Files(), std::vector<std::string>{"4.dat:data"});
}

}  // namespace
}  // namespace pbx::testing
