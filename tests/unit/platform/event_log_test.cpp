#include "platform/posix/event_log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "posix_test_support.hpp"
#include "support/temp_folder.hpp"

namespace pbx::platform::posix {
namespace {

using std::chrono::milliseconds;

std::tm FixedTime() {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 22;
  t.tm_hour = 10;
  t.tm_min = 15;
  t.tm_sec = 2;
  return t;
}

// The entry after its leading local time "yyyy-mm-dd hh:nn:ss "; the whole
// entry, marked, when it does not start with one.
std::string AfterTimeStamp(const std::string& entry) {
  constexpr std::string_view kShape = "0000-00-00 00:00:00 ";
  bool stamped = entry.size() >= kShape.size();
  for (std::size_t i = 0; stamped && i < kShape.size(); ++i) {
    stamped = kShape[i] == '0' ? std::isdigit(static_cast<unsigned char>(entry[i])) != 0
                               : entry[i] == kShape[i];
  }
  return stamped ? entry.substr(kShape.size()) : "(no time stamp) " + entry;
}

struct FormatCase {
  std::int16_t type;
  std::int32_t id;
  std::string message;
  std::string expected;
};

TEST(FormatLogEntry, ShowsTimeTypeAndIdAndIndentsEveryFurtherLine) {
  const std::vector<FormatCase> cases = {
      // One line per entry.
      {1, 109, "Unknown IP: 127.0.0.9", "2026-12-22 10:15:02 error 109: Unknown IP: 127.0.0.9\n"},
      {2, 108, "Unload method invoked from code.",
       "2026-12-22 10:15:02 warning 108: Unload method invoked from code.\n"},
      {4, 110, "127.0.0.5:4000 connection closed.",
       "2026-12-22 10:15:02 information 110: 127.0.0.5:4000 connection closed.\n"},
      {7, 110, "x", "2026-12-22 10:15:02 type 7 110: x\n"},
      // Further lines, however they are broken.
      {0, 110, "Service attempted:Version:1.2.1\r\nINI File: /opt/pbx/pbxcollector.ini",
       "2026-12-22 10:15:02 success 110: Service attempted:Version:1.2.1\n"
       "    INI File: /opt/pbx/pbxcollector.ini\n"},
      {1, 109, "Duplicate IP\r\nProcedure: oSVC_Start",
       "2026-12-22 10:15:02 error 109: Duplicate IP\n    Procedure: oSVC_Start\n"},
      {2, 108, "a\nb\rc", "2026-12-22 10:15:02 warning 108: a\n    b\n    c\n"},
      // Empty lines keep their place, without trailing blanks.
      {1, 109, "bare\r\n", "2026-12-22 10:15:02 error 109: bare\n\n"},
      {2, 108, "\r\n\r\n", "2026-12-22 10:15:02 warning 108: \n\n\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLogEntry(FixedTime(), c.type, c.id, c.message), c.expected)
        << "message: " << ::testing::PrintToString(c.message);
  }
}

TEST(JournalPriority, FollowsTheEntryType) {
  EXPECT_EQ(JournalPriority(1), LOG_ERR);
  EXPECT_EQ(JournalPriority(2), LOG_WARNING);
  EXPECT_EQ(JournalPriority(0), LOG_NOTICE);
  EXPECT_EQ(JournalPriority(4), LOG_INFO);
  EXPECT_EQ(JournalPriority(7), LOG_INFO);
}

std::string StreamId(int fd) {
  struct stat s {};
  if (::fstat(fd, &s) != 0)
    return "";
  return std::to_string(s.st_dev) + ":" + std::to_string(s.st_ino);
}

TEST(UseJournal, OnlyWhenTheErrorStreamIsTheJournalOrAServiceHasNoTerminal) {
  const auto pipe = pbx::testing::MakePipe();
  const auto other = pbx::testing::MakePipe();
  const int fd = pipe.writer.Get();
  const std::string mine = StreamId(fd);
  EXPECT_TRUE(UseJournal(nullptr, mine.c_str(), fd));
  EXPECT_FALSE(UseJournal(nullptr, StreamId(other.writer.Get()).c_str(), fd))
      << "a stream inherited from a parent that is not ours";
  EXPECT_FALSE(UseJournal(nullptr, "garbage", fd));
  EXPECT_FALSE(UseJournal(nullptr, nullptr, fd));
  EXPECT_TRUE(UseJournal("0f1e2d3c", nullptr, fd));
  EXPECT_FALSE(UseJournal("", nullptr, fd));
}

TEST(UseJournal, NotForATerminalThatInheritedAServiceInvocation) {
  pbx::platform::posix::OwnedFd master(::posix_openpt(O_RDWR | O_NOCTTY));
  if (!master.Valid() || ::grantpt(master.Get()) != 0 || ::unlockpt(master.Get()) != 0) {
    GTEST_SKIP() << "no pseudo-terminals here";
  }
  pbx::platform::posix::OwnedFd terminal(::open(::ptsname(master.Get()), O_RDWR | O_NOCTTY));
  ASSERT_TRUE(terminal.Valid());
  EXPECT_FALSE(UseJournal("0f1e2d3c", nullptr, terminal.Get()));
  EXPECT_TRUE(UseJournal("0f1e2d3c", StreamId(terminal.Get()).c_str(), terminal.Get()));
}

TEST(PosixEventLog, WritesEachEntryAsOneRecordOnTheStream) {
  const auto channel = pbx::testing::MakeRecordChannel();
  PosixEventLog log(PosixEventLog::Sink::kStream, channel.writer.Get());
  log.WriteLogEntry(1, 109, "Unknown IP: 127.0.0.9");
  log.WriteLogEntry(0, 110, "Service attempted\r\nINI File: /opt/pbx/pbxcollector.ini");

  const auto first = pbx::testing::ReadRecord(channel.reader.Get(), milliseconds(1000));
  const auto second = pbx::testing::ReadRecord(channel.reader.Get(), milliseconds(1000));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(AfterTimeStamp(*first), "error 109: Unknown IP: 127.0.0.9\n");
  EXPECT_EQ(AfterTimeStamp(*second),
            "success 110: Service attempted\n    INI File: /opt/pbx/pbxcollector.ini\n");
  EXPECT_EQ(pbx::testing::ReadAvailable(channel.reader.Get()), "");
}

TEST(PosixEventLog, AnEntryForAJournalThatDoesNotListenGoesToTheStream) {
  pbx::testing::TempFolder temp;
  const auto channel = pbx::testing::MakeRecordChannel();
  PosixEventLog log(PosixEventLog::Sink::kJournal, channel.writer.Get(),
                    (temp.Path() / "journal-socket").string());
  log.WriteLogEntry(2, 108, "Current Windows session ending.");
  const auto entry = pbx::testing::ReadRecord(channel.reader.Get(), milliseconds(1000));
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find(" warning 108: Current Windows session ending.\n"), std::string::npos)
      << *entry;
}

}  // namespace
}  // namespace pbx::platform::posix
