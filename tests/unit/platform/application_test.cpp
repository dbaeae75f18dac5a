/*
 * Tests what PosixApplication tells about its process: the raw command line, the program's folder
 * and whether another copy runs from the same folder. The instance tests build several
 * applications inside this one process, each on a temporary folder, so the lock has to tell
 * holders apart by object and not by process.
 */
#include "platform/posix/application.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/run_time_error.hpp"
#include "platform/posix/program_path.hpp"
#include "support/temp_folder.hpp"

namespace pbx::platform::posix {
namespace {

struct CommandLineCase {
  std::vector<std::string> arguments;
  std::string expected;
};

// One space goes between neighbours, whatever they contain, so n arguments give n - 1 separators:
// "a", "" and "b" become "a", two spaces, "b".
TEST(PosixApplication, RawCommandLineJoinsTheArgumentsWithSingleSpaces) {
  const std::vector<CommandLineCase> cases = {
      {{}, ""},
      {{"--install"}, "--install"},
      {{" --install "}, " --install "},  // the spaces of one argument stay
      {{"--install", "extra"}, "--install extra"},
      {{"", "--debug"}, " --debug"},  // an empty argument still gets its separator
      {{"a", "", "b"}, "a  b"},
  };
  for (const auto& c : cases) {
    PosixApplication application(c.arguments, "/nowhere");
    EXPECT_EQ(application.RawCommandLine(), c.expected)
        << "arguments: " << ::testing::PrintToString(c.arguments);
  }
}

TEST(PosixApplication, FolderIsTheRealFolderOfTheRunningProgram) {
  PosixApplication application({});
  const std::string folder = application.Folder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.front(), '/');
  // With no slash at the end, callers can append "/" and a name, as the stat call below does.
  EXPECT_NE(folder.back(), '/');
  struct stat self {
  }, found{};
  ASSERT_EQ(::stat("/proc/self/exe", &self), 0);
  // This needs the test program to be named platform_tests. Comparing inode and device shows that
  // both paths lead to the same file, however they are spelled; an inode number alone is unique
  // only within one device.
  ASSERT_EQ(::stat((folder + "/platform_tests").c_str(), &found), 0) << folder;
  EXPECT_EQ(found.st_ino, self.st_ino);
  EXPECT_EQ(found.st_dev, self.st_dev);
  EXPECT_EQ(PathSeparator(), '/');
}

TEST(ProgramPath, FolderOfDropsTheLastPartAndItsSeparator) {
  EXPECT_EQ(FolderOf("/opt/pbx/pbxcollector"), "/opt/pbx");
  EXPECT_EQ(FolderOf("/opt/pbx collector/pbxcollector"), "/opt/pbx collector");
  // A program directly under the root gives an empty folder, so that adding "/" and a name still
  // forms a right path.
  EXPECT_EQ(FolderOf("/pbxcollector"), "");
}

struct InstanceLock : ::testing::Test {
  pbx::testing::TempFolder folder;
  pbx::testing::TempFolder otherFolder;
};

// The first to ask takes the lock, so the order of these calls decides who sees whom; constructing
// an application claims nothing.
TEST_F(InstanceLock, ASecondCopyInTheSameFolderSeesTheFirst) {
  PosixApplication first({}, folder.Path().string());
  PosixApplication second({}, folder.Path().string());
  EXPECT_FALSE(first.AnotherInstanceRunning());
  EXPECT_TRUE(second.AnotherInstanceRunning());
  // The holder asking again is not another instance.
  EXPECT_FALSE(first.AnotherInstanceRunning());
}

TEST_F(InstanceLock, CopiesInDifferentFoldersRunSideBySide) {
  PosixApplication first({}, folder.Path().string());
  PosixApplication elsewhere({}, otherFolder.Path().string());
  EXPECT_FALSE(first.AnotherInstanceRunning());
  EXPECT_FALSE(elsewhere.AnotherInstanceRunning());
}

// The inner block destroys the holder before the next application asks. The folder must also be
// empty while that one holds the lock.
TEST_F(InstanceLock, TheLockEndsWithItsHolderAndLeavesNothingBehind) {
  {
    PosixApplication first({}, folder.Path().string());
    ASSERT_FALSE(first.AnotherInstanceRunning());
  }
  PosixApplication next({}, folder.Path().string());
  EXPECT_FALSE(next.AnotherInstanceRunning());
  EXPECT_TRUE(std::filesystem::is_empty(folder.Path()));
}

TEST_F(InstanceLock, AMissingFolderIsAnErrorNotAnAnswer) {
  PosixApplication application({}, (folder.Path() / "missing").string());
  try {
    application.AnotherInstanceRunning();
    FAIL() << "no error";
  } catch (const RunTimeError& e) {
    // rfind with position 0 matches only at the start, so the text must begin with the failed call
    // and its path; the system's reason may follow.
    EXPECT_EQ(std::string(e.Description()).rfind("open " + (folder.Path() / "missing").string(), 0),
              0u)
        << e.Description();
  }
}

}  // namespace
}  // namespace pbx::platform::posix
