/*
 * Checks that WriteNewFile makes a file only where its name is free. One test writes to a free
 * name and reads the text back. The parameterized test goes through kRefusals: each entry first
 * sets the scene in a fresh folder, then the call must throw a RunTimeError with that entry's
 * operation and errno, and what stood there must be unchanged.
 */
#include "platform/new_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "core/run_time_error.hpp"
#include "support/temp_folder.hpp"

namespace pbx::platform {
namespace {

using testing::TempFolder;

TEST(WriteNewFile, WritesTheTextToAFileOfThatNameThatItMakes) {
  TempFolder folder;
  const auto path = folder.Path() / "status.prom.tmp";
  WriteNewFile(path.string(), "one\ntwo\n");
  EXPECT_EQ(testing::ReadFile(path), "one\ntwo\n");
  // symlink_status looks at the name itself, so a link to a regular file would not pass here.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
}

// What stands at the name, or lacks, and what the failure must say.
struct Refusal {
  const char* name;
  std::function<void(const std::filesystem::path& folder, const std::filesystem::path& path)> set;
  const char* operation;
  int code;
};

// GoogleTest finds this function by the argument's type and shows the case's name in its messages
// in place of the struct's bytes.
void PrintTo(const Refusal& c, std::ostream* os) {
  *os << c.name;
}

const Refusal kRefusals[] = {
    {"AFileOfThatName", [](const auto&, const auto& path) { testing::WriteFile(path, "keep"); },
     "Can't create", EEXIST},
    {"ALinkToAFile",
     [](const auto& folder, const auto& path) {
       testing::WriteFile(folder / "target", "keep");
       std::filesystem::create_symlink(folder / "target", path);
     },
     "Can't create", EEXIST},
    {"ALinkToNothing",
     [](const auto& folder, const auto& path) {
       // An open with O_CREAT but without O_EXCL would follow this link and make "nowhere"; EEXIST
       // shows that the dangling link itself counts as taken.
       std::filesystem::create_symlink(folder / "nowhere", path);
     },
     "Can't create", EEXIST},
    // An open for writing would wait for a reader.
    {"AFifo", [](const auto&, const auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
     "Can't create", EEXIST},
    {"AFolder", [](const auto&, const auto& path) { std::filesystem::create_directory(path); },
     "Can't create", EEXIST},
    {"NoFolder", [](const auto&, const auto&) {}, "Can't create", ENOENT},
};

class WriteNewFileRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(WriteNewFileRefuses, WithTheSystemsReasonAndLeavesWhatIsThere) {
  TempFolder folder;
  const Refusal& c = GetParam();
  // The expected code also picks the path: the ENOENT case alone gets a name inside "missing", a
  // folder that is never made.
  const auto path = c.code == ENOENT ? folder.Path() / "missing" / "status.prom.tmp"
                                     : folder.Path() / "status.prom.tmp";
  c.set(folder.Path(), path);
  try {
    WriteNewFile(path.string(), "new text");
    ADD_FAILURE() << "no failure";
  } catch (const RunTimeError& failure) {
    // For a taken name the text is "Can't create <path>: " and then the system's own words for
    // EEXIST, so the path and the reason are both checked.
    EXPECT_EQ(failure.Description(), std::string(c.operation) + " " + path.string() + ": " +
                                         std::generic_category().message(c.code));
    EXPECT_EQ(failure.Number(), c.code);
  }
  // Just the case of a link to a file makes "target"; its text shows that nothing was written
  // through the link.
  if (std::filesystem::exists(folder.Path() / "target")) {
    EXPECT_EQ(testing::ReadFile(folder.Path() / "target"), "keep");
  }
  // The check keeps links, folders and the FIFO away from ReadFile; opening the FIFO to read would
  // wait for a writer.
  if (std::filesystem::is_regular_file(std::filesystem::symlink_status(path))) {
    EXPECT_EQ(testing::ReadFile(path), "keep");
  }
}

INSTANTIATE_TEST_SUITE_P(Names, WriteNewFileRefuses, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pbx::platform
