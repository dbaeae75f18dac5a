/*
 * Checks that a file is read whole up to a size bound, and that whatever else may stand under its
 * name is told apart without the reader getting stuck. A table builds one kind of file per row in
 * a fresh folder, reads it under a deadline and compares outcome, bytes, reason and size. A
 * separate case covers missing permission, which depends on the account running the test. The last
 * test feeds ready-made results to the text functions, so it needs no files.
 */
#include "platform/bounded_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "support/temp_folder.hpp"

namespace pbx::platform {
namespace {

using testing::TempFolder;
using testing::WriteFile;
using Outcome = BoundedFile::Outcome;

// Small, so that the edge is easy to build. The bound itself is allowed: 16 bytes are read, 17 are
// too large.
constexpr std::uint64_t kLimit = 16;

// Outcomes are compared as words so that a failure prints "missing" rather than a number. The
// return after the switch covers a value outside the enum.
std::string Name(Outcome outcome) {
  switch (outcome) {
    case Outcome::kRead:
      return "read";
    case Outcome::kMissing:
      return "missing";
    case Outcome::kNotRegular:
      return "not regular";
    case Outcome::kTooLarge:
      return "too large";
    case Outcome::kFailed:
      return "failed";
  }
  return "?";
}

// Reads `path` off the test's thread: a reader that waits on it fails the
// case instead of hanging the test. A writer that comes and goes then lets a
// stuck open of a FIFO return.
BoundedFile ReadWithDeadline(const std::filesystem::path& path, std::uint64_t limit) {
  // The lambda borrows `path` and `limit`; the get() below waits for the task, so both outlive it.
  auto read = std::async(std::launch::async, [&] { return ReadBoundedFile(path.string(), limit); });
  if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // A non-fatal failure lets the function go on to release the reader. Without a waiting reader
    // the non-blocking open fails and close() gets -1, which does nothing but return an error.
    ADD_FAILURE() << "the reader waits on " << path;
    ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
  }
  return read.get();
}

// `outcome` decides which of the later fields carry something; the others are expected empty.
struct Case {
  const char* name;
  // Makes what is read under the name "file" of the folder `p` is in.
  std::function<void(const std::filesystem::path& p)> make;
  Outcome outcome;
  std::string bytes;   // kRead
  std::string reason;  // kNotRegular, kFailed
  // The size the system gave for a file over the bound. It stays empty for /proc/self/maps, which
  // can be found too large just by reading it.
  std::optional<std::uint64_t> size{};
};

TEST(BoundedFile, TakesRegularFilesUpToTheBoundAndRefusesEverythingElseWithoutWaiting) {
  // The rows' lambdas hold this by reference, so it has to live as long as the table.
  const std::string atBound(kLimit, 'x');
  const Case cases[] = {
      // Regular files.
      {"a regular file", [](const auto& p) { WriteFile(p, "abc\n"); }, Outcome::kRead, "abc\n", ""},
      {"an empty file", [](const auto& p) { WriteFile(p, ""); }, Outcome::kRead, "", ""},
      {"a file of exactly the bound", [&](const auto& p) { WriteFile(p, atBound); }, Outcome::kRead,
       atBound, ""},
      {"a link to a regular file",
       [](const auto& p) {
         // The link holds a bare name, which the system resolves in the link's own folder, so the
         // target must lie beside it.
         WriteFile(p.string() + ".target", "via link");
         std::filesystem::create_symlink(p.filename().string() + ".target", p);
       },
       Outcome::kRead, "via link", ""},
      // Over the bound: by its size, or, where the system gives none, by what
      // reading it gave.
      {"a file one byte over the bound", [&](const auto& p) { WriteFile(p, atBound + "y"); },
       Outcome::kTooLarge, "", "", kLimit + 1},
      {"a file far over the bound", [](const auto& p) { WriteFile(p, std::string(1 << 20, 'z')); },
       Outcome::kTooLarge, "", "", std::uint64_t{1} << 20},
      {"a file whose size the system does not give",
       [](const auto& p) { std::filesystem::create_symlink("/proc/self/maps", p); },
       Outcome::kTooLarge, "", "", std::nullopt},
      // What is not a regular file.
      {"a FIFO without a writer", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       Outcome::kNotRegular, "", "not a regular file but a FIFO"},
      {"a link to /dev/zero",
       [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); }, Outcome::kNotRegular,
       "", "not a regular file but a character device"},
      {"a folder", [](const auto& p) { std::filesystem::create_directory(p); }, Outcome::kFailed,
       "", "Is a directory"},
      // Nothing there.
      {"no file", [](const auto&) {}, Outcome::kMissing, "", ""},
      {"a link that leads nowhere",
       [](const auto& p) { std::filesystem::create_symlink("nowhere", p); }, Outcome::kMissing, "",
       ""},
      {"a link to a file under a name that is no folder",
       [](const auto& p) {
         // "plain" exists but is a file, so the path through it fails with "Not a directory" and
         // counts as failed. The link to "nowhere" above finds no entry at all and counts as
         // missing.
         WriteFile(p.parent_path() / "plain", "");
         std::filesystem::create_symlink("plain/file", p);
       },
       Outcome::kFailed, "", "Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row keeps the name "file" free for whatever the row makes.
    TempFolder folder;
    const auto path = folder.Path() / "file";
    c.make(path);
    const BoundedFile read = ReadWithDeadline(path, kLimit);
    EXPECT_EQ(Name(read.outcome), Name(c.outcome));
    EXPECT_EQ(read.bytes, c.bytes);
    EXPECT_EQ(read.reason, c.reason);
    EXPECT_EQ(read.size, c.size);
    // A missing file is not a refusal: Refused() is true for not regular, too large and failed.
    EXPECT_EQ(read.Refused(), c.outcome != Outcome::kRead && c.outcome != Outcome::kMissing);
  }
}

TEST(BoundedFile, AFileWithoutReadPermissionIsFailedWithTheSystemsText) {
  if (::geteuid() == 0)
    GTEST_SKIP() << "root reads a file of mode 000";
  TempFolder folder;
  const auto path = folder.Path() / "file";
  WriteFile(path, "secret");
  // Deleting the file later depends on the folder's permissions, so the cleanup still works with
  // mode 000.
  std::filesystem::permissions(path, std::filesystem::perms::none);
  const BoundedFile read = ReadBoundedFile(path.string(), kLimit);
  EXPECT_EQ(Name(read.outcome), "failed");
  EXPECT_EQ(read.reason, "Permission denied");
}

TEST(BoundedFile, TextsNameTheFileAndTheReason) {
  // The limit is given in the largest fitting unit and the file's size in plain bytes: 16 << 20 is
  // 16 MiB, and 16777217 is one byte more. Without a known size the brackets are left out.
  const struct {
    BoundedFile read;
    std::uint64_t limit;
    std::string text;
  } cases[] = {
      {{Outcome::kNotRegular, "", "not a regular file but a FIFO", {}},
       1 << 20,
       "Status file /s/x.prom is not a regular file but a FIFO"},
      {{Outcome::kTooLarge, "", "", 16777217},
       16 << 20,
       "Status file /s/x.prom is larger than 16 MiB (16777217 bytes)"},
      {{Outcome::kTooLarge, "", "", std::nullopt},
       64 * 1024,
       "Status file /s/x.prom is larger than 64 KiB"},
      {{Outcome::kFailed, "", "Permission denied", {}},
       1000,
       "Status file /s/x.prom cannot be read: Permission denied"},
      {{Outcome::kMissing, "", "", {}}, 1000, "Status file /s/x.prom does not exist"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BoundedFileText("Status file", "/s/x.prom", c.read, c.limit), c.text);
  }
  EXPECT_EQ(SizeText(1 << 20), "1 MiB");
  EXPECT_EQ(SizeText(64 << 20), "64 MiB");
  // A unit is used when it divides the size evenly: 1536 is one and a half KiB, so it stays in
  // bytes, while 3072 becomes 3 KiB.
  EXPECT_EQ(SizeText(1536), "1536 bytes");
  EXPECT_EQ(SizeText(3 * 1024), "3 KiB");
}

}  // namespace
}  // namespace pbx::platform
