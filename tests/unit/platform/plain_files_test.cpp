// The forwarder's file operations: what counts as a file to read, what a read
// of a stretch gives, and a replacement that leaves no half-written file.
#include "platform/plain_files.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/run_time_error.hpp"
#include "support/temp_folder.hpp"

namespace pbx::testing {
namespace {

namespace fs = std::filesystem;

// One thing to put at a name. `regular` is the answer expected from both calls: whether StatusOf
// reports a file and whether ReadFileRange reads it.
struct NameCase {
  const char* what;
  std::function<void(const fs::path&)> make;
  bool regular;
};

TEST(PlainFiles, OnlyARegularFileUnderTheNameIsLookedAtOrRead) {
  const NameCase cases[] = {
      {"a regular file", [](const fs::path& p) { WriteFile(p, "0123456789"); }, true},
      {"nothing", [](const fs::path&) {}, false},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, false},
      {"a link to a regular file",
       [](const fs::path& p) {
         WriteFile(p.string() + ".target", "0123456789");
         // The link's text is relative, so it is resolved from the link's own folder: "name4"
         // points to "name4.target" beside it. The target is readable, so a call that followed the
         // link would wrongly succeed.
         fs::create_symlink(p.filename().string() + ".target", p);
       },
       false},
      // Read, it would hold the caller until a writer came.
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
  };
  TempFolder folder;
  int n = 0;
  for (const NameCase& c : cases) {
    // Each case has its own name, "name1" to "name5", so what one case leaves behind is not in the
    // way of the next.
    const fs::path path = folder.Path() / ("name" + std::to_string(++n));
    c.make(path);
    const platform::FileStatus status = platform::StatusOf(path.string());
    EXPECT_EQ(status.exists, c.regular) << c.what;
    EXPECT_EQ(status.size, c.regular ? 10u : 0u) << c.what;
    std::string bytes;
    // Offset 2 and length 5 take the bytes at 2 to 6 of "0123456789", which are "23456".
    EXPECT_EQ(platform::ReadFileRange(path.string(), 2, 5, bytes), c.regular) << c.what;
    if (c.regular) {
      EXPECT_EQ(bytes, "23456") << c.what;
    }
  }
}

TEST(PlainFiles, AStretchPastTheEndIsNoRead) {
  TempFolder folder;
  const std::string path = (folder.Path() / "file").string();
  WriteFile(path, "0123456789");
  struct Case {
    std::uint64_t offset;
    std::uint64_t length;
    bool read;
  };
  // A stretch must end within the ten bytes. 9 + 1 = 10 still fits, and so does the empty stretch
  // 10 + 0 at the very end; 5 + 6 = 11 and 10 + 1 = 11 give false, though the first of them has
  // five bytes to offer.
  const Case cases[] = {{0, 10, true}, {9, 1, true}, {10, 0, true}, {5, 6, false}, {10, 1, false}};
  for (const Case& c : cases) {
    std::string bytes;
    EXPECT_EQ(platform::ReadFileRange(path, c.offset, c.length, bytes), c.read)
        << "offset " << c.offset << " length " << c.length;
  }
}

TEST(PlainFiles, AReplacementLeavesTheNewTextWholeAndNoTemporaryFile) {
  TempFolder folder;
  const std::string path = (folder.Path() / "cursors").string();
  WriteFile(path, "old text");
  platform::ReplaceFileDurably(path, "new text\n");
  EXPECT_EQ(ReadFile(path), "new text\n");
  // The new text goes through a file named `path` plus ".tmp", which must be gone once the call
  // returns.
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  // Only the owner may read and write the result; the mask 0777 drops the file type bits of
  // st_mode.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST(PlainFiles, AFailedReplacementNamesTheTemporaryFileAndLeavesTheOldText) {
  TempFolder folder;
  const std::string path = (folder.Path() / "cursors").string();
  WriteFile(path, "old text");
  // A link under the temporary name is not followed: the open fails.
  fs::create_symlink("elsewhere", path + ".tmp");
  try {
    platform::ReplaceFileDurably(path, "new text\n");
    ADD_FAILURE() << "the replacement went through a link";
  } catch (const RunTimeError& failure) {
    EXPECT_TRUE(std::string(failure.what()).starts_with("Can't create " + path + ".tmp: "))
        << failure.what();
  }
  // The failure comes while the temporary file is made, before the file at `path` is touched, so
  // the old text is still whole.
  EXPECT_EQ(ReadFile(path), "old text");
  // The link's relative target would lie in this folder; a file here would mean that the open had
  // followed the link.
  EXPECT_FALSE(fs::exists(folder.Path() / "elsewhere"));
}

}  // namespace
}  // namespace pbx::testing
