/*
 * Checks how events become log entries and where they go: as stamped, indented text on a stream,
 * or as named fields in the journal. The first tests cover the pure parts, namely the format, the
 * priority and the choice of journal or stream. The others run a PosixEventLog against pipes,
 * record channels or a recording send function. Entries are written in the background, so these
 * tests wait with a time limit before they compare. The last one stops reading altogether and
 * accounts for the entries by number, written or dropped.
 */
#include "platform/posix/event_log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cctype>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "posix_test_support.hpp"
#include "support/temp_folder.hpp"

namespace pbx::platform::posix {
namespace {

using std::chrono::milliseconds;

// std::tm counts years from 1900 and months from 0, so month 11 is December and the stamp reads
// 2026-12-22 10:15:02.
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
  // A '0' stands for any digit and the other characters for themselves. The shape checks form, not
  // value: the log stamps entries with the current time, which a test can't predict.
  constexpr std::string_view kShape = "0000-00-00 00:00:00 ";
  // The length is checked first, so a short entry skips the loop and is not indexed past its end.
  bool stamped = entry.size() >= kShape.size();
  for (std::size_t i = 0; stamped && i < kShape.size(); ++i) {
    // isdigit() is undefined for negative values, which a plain char above 127 can have, hence the
    // cast.
    stamped = kShape[i] == '0' ? std::isdigit(static_cast<unsigned char>(entry[i])) != 0
                               : entry[i] == kShape[i];
  }
  // The mark makes a later comparison fail while still showing the full entry.
  return stamped ? entry.substr(kShape.size()) : "(no time stamp) " + entry;
}

// `type` is a plain number so that a row can hold 7, which the format shows as "type 7" in place
// of a word.
struct FormatCase {
  std::int16_t type;
  std::int32_t id;
  std::string message;
  std::string expected;
};

TEST(FormatLogEntry, ShowsTimeTypeAndIdAndIndentsEveryFurtherLine) {
  // "\r\n", "\n" and "\r" each count as one break, and a further line gets four blanks unless it
  // is empty. "\r\n\r\n" is thus three empty lines: the first leaves "108: " bare, the other two
  // add a newline each, which gives three newlines in the end.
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
    // PrintToString escapes the line breaks, so a failure shows which kind the message held.
    EXPECT_EQ(FormatLogEntry(FixedTime(), static_cast<EventType>(c.type), c.id, c.message),
              c.expected)
        << "message: " << ::testing::PrintToString(c.message);
  }
}

TEST(JournalPriority, FollowsTheEntryType) {
  EXPECT_EQ(JournalPriority(EventType::kError), LOG_ERR);
  EXPECT_EQ(JournalPriority(EventType::kWarning), LOG_WARNING);
  EXPECT_EQ(JournalPriority(EventType::kSuccess), LOG_NOTICE);
  EXPECT_EQ(JournalPriority(EventType::kInformation), LOG_INFO);
  // A type without a priority of its own falls back to the one for information.
  EXPECT_EQ(JournalPriority(static_cast<EventType>(7)), LOG_INFO);
}

// Names an open stream by device and inode, "device:inode", the form systemd uses in
// JOURNAL_STREAM. Two pipes differ in it, which is what the tests below rely on. Empty when the
// descriptor cannot be examined.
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
  // The second argument names the stream that leads to the journal, and it must match the
  // descriptor really in use. Another pipe's id, a malformed one or none at all does not count.
  EXPECT_TRUE(UseJournal(nullptr, mine.c_str(), fd));
  EXPECT_FALSE(UseJournal(nullptr, StreamId(other.writer.Get()).c_str(), fd))
      << "a stream inherited from a parent that is not ours";
  EXPECT_FALSE(UseJournal(nullptr, "garbage", fd));
  EXPECT_FALSE(UseJournal(nullptr, nullptr, fd));
  // With no stream id, a non-empty first argument is enough as long as the descriptor is not a
  // terminal. An empty string counts as not set.
  EXPECT_TRUE(UseJournal("0f1e2d3c", nullptr, fd));
  EXPECT_FALSE(UseJournal("", nullptr, fd));
}

TEST(UseJournal, NotForATerminalThatInheritedAServiceInvocation) {
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  pbx::platform::posix::OwnedFd master(::posix_openpt(O_RDWR | O_NOCTTY));
  // Both calls have to succeed before the other end can be opened, and the master stays open for
  // as long as that end is used.
  if (!master.Valid() || ::grantpt(master.Get()) != 0 || ::unlockpt(master.Get()) != 0) {
    GTEST_SKIP() << "no pseudo-terminals here";
  }
  pbx::platform::posix::OwnedFd terminal(::open(::ptsname(master.Get()), O_RDWR | O_NOCTTY));
  ASSERT_TRUE(terminal.Valid());
  EXPECT_FALSE(UseJournal("0f1e2d3c", nullptr, terminal.Get()));
  // A matching stream id decides even for a terminal; the line above shows that the first argument
  // alone does not.
  EXPECT_TRUE(UseJournal("0f1e2d3c", StreamId(terminal.Get()).c_str(), terminal.Get()));
}

TEST(PosixEventLog, WritesEachEntryAsOneRecordOnTheStream) {
  const auto channel = pbx::testing::MakeRecordChannel();
  PosixEventLog log(PosixEventLog::Sink::kStream, channel.writer.Get());
  log.WriteLogEntry(EventType::kError, 109, "Unknown IP: 127.0.0.9");
  log.WriteLogEntry(EventType::kSuccess, 110,
                    "Service attempted\r\nINI File: /opt/pbx/pbxcollector.ini");

  // The channel keeps records apart, so two reads that each give a full entry show that a two-line
  // entry goes out in one write. The last check finds nothing left over.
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
  // No file is ever made at this path, so sending to the journal fails and the entry has to come
  // out on the stream.
  PosixEventLog log(PosixEventLog::Sink::kJournal, channel.writer.Get(),
                    (temp.Path() / "journal-socket").string());
  log.WriteLogEntry(EventType::kWarning, 108, "Current Windows session ending.");
  const auto entry = pbx::testing::ReadRecord(channel.reader.Get(), milliseconds(1000));
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find(" warning 108: Current Windows session ending.\n"), std::string::npos)
      << *entry;
}

// The journal's entries as its send took them, from the writer's thread.
class RecordedJournal {
 public:
  // The function returned keeps `this`, so the recorder must outlive the log that calls it. The
  // fields are copied because a span merely borrows them. Returning true reports the entry as
  // taken, which keeps it off the stream.
  JournalSend Send() {
    return [this](std::span<const std::string> fields) {
      const std::lock_guard lock(mutex_);
      entries_.emplace_back(fields.begin(), fields.end());
      return true;
    };
  }
  std::vector<std::vector<std::string>> Entries() const {
    const std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  // Guards the entries between the log's writing thread and the test; mutable so that the const
  // Entries() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> entries_;
};

TEST(PosixEventLog, JournalEntriesCarryTheirKindsMessageIdAndTheSiteTheyConcern) {
  pbx::testing::TempFolder temp;
  const auto socket = temp.Path() / "journal-socket";
  pbx::testing::WriteFile(socket, "");
  const auto channel = pbx::testing::MakeRecordChannel();
  // Declared outside the log's block, so it is still there when the log goes away and its entries
  // can be read afterwards.
  RecordedJournal journal;
  {
    PosixEventLog log(PosixEventLog::Sink::kJournal, channel.writer.Get(), socket.string(),
                      BackgroundWriter::kDefaultBound, journal.Send());
    log.WriteEntry(EventType::kWarning, EventKind::kSiteSilent, 12, "Site 12 is silent");
    log.WriteEntry(EventType::kInformation, EventKind::kClassicInformation, 3,
                   "127.0.0.2:4000 connection closed.");
    log.WriteEntry(EventType::kWarning, EventKind::kForwardOutage, std::nullopt,
                   "Forwarding failed\r\nsecond line");
    // A plain entry takes the kind of its id; an id no kind has, no MESSAGE_ID.
    log.WriteLogEntry(EventType::kError, 109, "Unknown IP: 127.0.0.9\r\nProcedure: DataArrival");
    log.WriteLogEntry(EventType::kInformation, 7, "odd");
    // Entries are written in order, so once the latest is written the four before it have been
    // handed over too.
    ASSERT_EQ(log.WaitForLatest(milliseconds(5000)), BackgroundWriter::Outcome::kWritten);
  }
  const std::string identifier = "SYSLOG_IDENTIFIER=MorvantiTCPServerService";
  // The order of fields matters, since whole vectors are compared. MESSAGE keeps its line breaks
  // as given, unlike the stream's text. PRIORITY is the syslog number: 3 for an error, 4 for a
  // warning, 6 for information. PBX_SITE is left out when no site is given, and MESSAGE_ID when
  // the id belongs to no kind, as with 7.
  const std::vector<std::vector<std::string>> expected{
      {"MESSAGE=Site 12 is silent", "PRIORITY=4", "MESSAGE_ID=395312bf3d344af584f91cba86d55564",
       "PBX_EVENT_ID=120", "PBX_EVENT_TYPE=2", "PBX_SITE=12", identifier},
      {"MESSAGE=127.0.0.2:4000 connection closed.", "PRIORITY=6",
       "MESSAGE_ID=8ab4c5a00c964ca397764c645b542dcd", "PBX_EVENT_ID=110", "PBX_EVENT_TYPE=4",
       "PBX_SITE=3", identifier},
      {"MESSAGE=Forwarding failed\r\nsecond line", "PRIORITY=4",
       "MESSAGE_ID=03d15adda45f43deac943e8f4e37cbad", "PBX_EVENT_ID=160", "PBX_EVENT_TYPE=2",
       identifier},
      {"MESSAGE=Unknown IP: 127.0.0.9\r\nProcedure: DataArrival", "PRIORITY=3",
       "MESSAGE_ID=a7999decad3241a9883e3ae290fed778", "PBX_EVENT_ID=109", "PBX_EVENT_TYPE=1",
       identifier},
      {"MESSAGE=odd", "PRIORITY=6", "PBX_EVENT_ID=7", "PBX_EVENT_TYPE=4", identifier},
  };
  EXPECT_EQ(journal.Entries(), expected);
  EXPECT_EQ(pbx::testing::ReadAvailable(channel.reader.Get()), "") << "the journal took them all";
}

TEST(PosixEventLog, TheStreamShowsAnEntryOfAKindAsItsIdAlone) {
  const auto channel = pbx::testing::MakeRecordChannel();
  PosixEventLog log(PosixEventLog::Sink::kStream, channel.writer.Get());
  log.WriteEntry(EventType::kWarning, EventKind::kSiteSilent, 12, "Site 12 is silent");
  const auto entry = pbx::testing::ReadRecord(channel.reader.Get(), milliseconds(1000));
  ASSERT_TRUE(entry);
  // The kind appears as its number, 120. The site is shown just because the message itself names
  // it; the stream adds no field for it.
  EXPECT_EQ(AfterTimeStamp(*entry), "warning 120: Site 12 is silent\n");
}

// Everything `reader` gives until it stays silent for `quiet`, bounded.
std::string Drain(int reader, milliseconds quiet = milliseconds(300)) {
  return pbx::testing::ReadAvailable(reader, quiet);
}

TEST(PosixEventLog, AStreamNobodyReadsNeverHoldsTheCallerAndLosesOnlyWholeCountedEntries) {
  const auto pipe = pbx::testing::MakePipe();
  // The pipe is full before the log exists, so the first entry already finds no room. The count is
  // kept to skip these bytes later.
  const std::size_t filler = pbx::testing::FillPipe(pipe);
  constexpr int kEntries = 1000;
  // The default socket path is passed to reach the parameter after it, the queue's bound. At 4096
  // bytes it is far below the 70000 or so that a thousand entries need, so losses are certain.
  PosixEventLog log(PosixEventLog::Sink::kStream, pipe.writer.Get(), kJournalSocket, 4096);
  // Each entry is some 70 bytes on the stream: sixteen times what the pipe and
  // the queue hold together.
  auto written = std::async(std::launch::async, [&] {
    // The running number in the text shows later which entries came through and in what order.
    for (int i = 1; i <= kEntries; ++i)
      log.WriteLogEntry(EventType::kInformation, 110,
                        "Connection Request from :127.0.0.5:" + std::to_string(i));
  });
  ASSERT_EQ(written.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "an entry waited for the stream's reader";

  // This has to come before the next entry: emptying the pipe lets the queue drain, and without
  // that room entry 1001 could be dropped as well.
  std::string text = Drain(pipe.reader.Get());
  // Once the reader reads again, entries go through again.
  log.WriteLogEntry(EventType::kInformation, 110,
                    "Connection Request from :127.0.0.5:" + std::to_string(kEntries + 1));
  text += Drain(pipe.reader.Get());
  ASSERT_GE(text.size(), filler);
  EXPECT_EQ(text.substr(0, filler), std::string(filler, '#'));
  // The number after `prefix` at the start of `line` and what follows it, or
  // nothing when the line does not start so.
  const auto numberAfter = [](std::string_view line, std::string_view prefix,
                              std::string_view rest) -> std::optional<int> {
    // substr() stops at the end of the line, so a line shorter than the prefix just compares
    // unequal.
    if (line.substr(0, prefix.size()) != prefix)
      return std::nullopt;
    line.remove_prefix(prefix.size());
    std::size_t digits = 0;
    while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits])))
      ++digits;
    // What follows the digits must equal `rest` exactly. With an empty `rest` nothing may follow,
    // so two entries run together on one line are not taken for one.
    if (digits == 0 || line.substr(digits) != rest)
      return std::nullopt;
    return std::stoi(std::string(line.substr(0, digits)));
  };
  int kept = 0, dropped = 0, last = 0, reports = 0;
  std::size_t start = filler;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // An entry ends in a newline, so text without one at the end means that part of an entry was
    // lost.
    ASSERT_NE(end, std::string::npos) << "a cut entry: " << text.substr(start);
    // A line without a stamp comes back marked, matches neither prefix and fails the check for a
    // whole entry.
    const std::string line = AfterTimeStamp(text.substr(start, end - start));
    start = end + 1;
    if (const auto count = numberAfter(line, "warning 113: ",
                                       " event entries were dropped because standard error "
                                       "was not being read.")) {
      // A report adds its count and does not touch `last`, as the number in it is not an entry's
      // number.
      dropped += *count;
      ++reports;
      continue;
    }
    const auto number =
        numberAfter(line, "information 110: Connection Request from :127.0.0.5:", "");
    ASSERT_TRUE(number) << "not a whole entry: " << line;
    // Gaps are allowed, since dropped entries leave them; a repeated or earlier number is not.
    EXPECT_GT(*number, last) << "out of order";
    last = *number;
    ++kept;
  }
  EXPECT_EQ(reports, 1) << "one report for one run of losses";
  EXPECT_GT(dropped, 0);
  // The total is the 1000 entries of the flood and the one after it. If 60 were kept, for example,
  // the report would have to say 941.
  EXPECT_EQ(kept + dropped, kEntries + 1) << "every entry is written or counted";
  EXPECT_EQ(last, kEntries + 1) << "an entry after the losses is written";
}

}  // namespace
}  // namespace pbx::platform::posix
