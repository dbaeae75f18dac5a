// The record writer: the cleaning of a chunk, the count-driven rotation across
// sites and the failure reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "capture_fixture.hpp"
#include "support/cleaning_rule.hpp"

namespace pbx::testing {
namespace {

using namespace std::string_literals;

// Keeps printable ASCII as it is and writes each other byte as \xNN, so a tab shows as \x09 and a
// failure message reveals NULs and high bytes. The backslash is escaped too, as \x5C, or it could
// be mistaken for the start of an escape.
std::string Printable(std::string_view text) {
  std::string shown;
  for (const char c : text) {
    // Where char is signed, a byte such as 0xC4 would be negative: it would fail the range test
    // for the wrong reason and print as a long run of F digits. The cast keeps it at 0 to 255, so
    // the escape takes four characters and fits the buffer.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && c != '\\') {
      shown += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      shown += hex;
    }
  }
  return shown;
}

TEST(CleanChunk, RemovesNulsTrimsSpacesAndLowerCasesAToZ) {
  struct Case {
    std::string chunk;
    std::string cleaned;
  };
  // The s suffix matters wherever a chunk holds a NUL, since a plain literal would end there. The
  // chunk "0123456\0" is split before "789" because \07 would otherwise be read as one octal
  // escape and the NUL would be lost.
  const Case cases[] = {
      // NULs go first, so spaces they kept from an end are trimmed too.
      {"  \0ABC\0 "s, "abc"},
      {" \0 \0 "s, ""},
      {""s, ""},
      {"A\0B"s, "ab"},
      // Only the space itself is trimmed.
      {"\tABC "s, "\tabc"},
      {"ABC \t"s, "abc \t"},
      {"ABC\r\n"s, "abc\r\n"},
      {"  A  B  "s, "a  b"},
      // Lower-casing touches A to Z alone.
      {"@AZ[`az{"s, "@az[`az{"},
      {"\xC4\xD6\xDC\xC9\x80\xFF"s, "\xC4\xD6\xDC\xC9\x80\xFF"s},
      {"\xC1\xDA"s, "\xC1\xDA"s},  // 'A' and 'Z' with the high bit set
      // Long enough to be cleaned a word at a time, NULs in and across words.
      {"  CALL 0012 FROM 555-1234 TO 555-9876 DURATION 00:01:02  "s,
       "call 0012 from 555-1234 to 555-9876 duration 00:01:02"},
      {"\0\0\0\0\0\0\0\0\0ABCDEFGHIJ\0KLMNOPQRSTUV\0\0\0\0\0\0\0\0\0WXYZ\0"s,
       "abcdefghijklmnopqrstuvwxyz"},
      {"0123456\0"
       "789ABCDEF"s,
       "0123456789abcdef"},
      {"        ABCDEFGH"s, "abcdefgh"},
      {"  " + std::string(70, 'Q') + "\0"s + std::string(70, 'R') + "\0 "s,
       std::string(70, 'q') + std::string(70, 'r')},
  };
  for (const auto& c : cases) {
    // CleanChunk changes its argument in place, so it gets a copy and the original stays whole for
    // the failure message.
    std::string text = c.chunk;
    CleanChunk(text);
    EXPECT_EQ(text, c.cleaned) << "chunk \"" << Printable(c.chunk) << "\"";
  }
}

TEST(CleanChunk, AgreesWithTheRuleOnMixedChunks) {
  // Bytes around every boundary the word-wise cleaning tests.
  const std::string alphabet = " \0\tAZaz@[`{\x80\xC1\xDA\xFF\x01\x7F"s;
  // The fixed seed gives the same chunks on every run, so a failure can be repeated.
  std::mt19937 generator(20140116);
  for (int round = 0; round < 20000; ++round) {
    // Lengths run from 0 to 299, which takes in the empty chunk and lengths that are no multiple
    // of a word.
    std::string chunk(generator() % 300, ' ');
    for (char& c : chunk)
      c = alphabet[generator() % alphabet.size()];
    std::string text = chunk;
    CleanChunk(text);
    // ASSERT ends the test at the first mismatch, where EXPECT could print thousands of long
    // chunks.
    ASSERT_EQ(text, CleanedByTheRule(chunk)) << "chunk \"" << Printable(chunk) << "\"";
  }
}

using RecordWriterTest = CaptureTest;

TEST_F(RecordWriterTest, WritesTheCleanedTextAndTheTerminatorInOneWrite) {
  // The fixture's writer already exists here, so the terminator takes effect only because the
  // writer looks at the shared settings when a chunk arrives.
  settings.lineEnd = "\r\n";
  std::string chunk = "  \0CALL 1\0 "s;
  writer.WriteSiteData(chunk, 1);
  EXPECT_EQ(chunk, "call 1") << "the chunk is replaced by its cleaned text";
  Chunk(1, "CALL 2\r\n");
  Chunk(1, "\tCALL 3 ");
  // Each element is one write call, so text and terminator must arrive joined. The line end that
  // came with "CALL 2" is not trimmed, as only spaces are, and the terminator is added after it,
  // giving two line ends.
  EXPECT_EQ(fso.writes, (std::vector<std::string>{"call 1\r\n", "call 2\r\n\r\n", "\tcall 3\r\n"}));
  files.CloseAllFiles();
  EXPECT_EQ(Files(), std::vector<std::string>{"1.ip:call 1\r\ncall 2\r\n\r\n\tcall 3\r\n"});
  EXPECT_TRUE(log.entries.empty());
}

TEST_F(RecordWriterTest, WithoutATerminatorTheChunksRunTogether) {
  Chunk(1, "AB");
  Chunk(1, "CD");
  files.CloseAllFiles();
  EXPECT_EQ(Files(), std::vector<std::string>{"1.ip:abcd"});
}

// One run of chunks, given as pairs of site and text, and the files it must leave. A file reads as
// site, extension and contents: "1.dat:ab" is a finished file, "1.ip:c" one that no rotation has
// finished yet.
struct CountCase {
  const char* what;
  std::int16_t maxCount;
  std::vector<std::pair<std::int32_t, const char*>> chunks;
  std::vector<std::string> files;  // in name order: by site, then by opening
};

// One count covers the chunks of all sites. The chunk that brings it to maxCount first rotates the
// files of every site, is then written to a new file, and the count starts again. With 3, chunks 1
// and 2 share a file, chunk 3 rotates and opens the next, and chunk 6 rotates again: "12", "345",
// "6". The first file is therefore one chunk shorter than the later ones.
TEST_F(RecordWriterTest, RotatesAllSitesBeforeEveryMaxCountthChunk) {
  const CountCase cases[] = {
      {"off", 0, {{1, "a"}, {1, "b"}, {2, "c"}, {1, "d"}}, {"1.ip:abd", "2.ip:c"}},
      {"negative is off", -1, {{1, "a"}, {1, "b"}, {1, "c"}}, {"1.ip:abc"}},
      {"each chunk alone", 1, {{1, "a"}, {1, "b"}, {1, "c"}}, {"1.dat:a", "1.dat:b", "1.ip:c"}},
      {"sites 1, 2, 1", 2, {{1, "a"}, {2, "b"}, {1, "c"}}, {"1.dat:a", "1.ip:c", "2.ip:b"}},
      {"chunks 3 and 6 rotate",
       3,
       {{1, "1"}, {1, "2"}, {1, "3"}, {1, "4"}, {1, "5"}, {1, "6"}},
       {"1.dat:12", "1.dat:345", "1.ip:6"}},
      {"shared by all sites",
       3,
       {{1, "a"}, {2, "b"}, {3, "c"}, {1, "d"}, {2, "e"}},
       {"1.dat:a", "1.ip:d", "2.dat:b", "2.ip:e", "3.ip:c"}},
  };
  for (const auto& c : cases) {
    TempFolder data;
    // The fixture's file table and finaliser follow this variable, so changing it sends each case
    // to its own empty folder.
    dataFolder = data.WithSeparator();
    settings.maxCount = c.maxCount;
    // The count lives in the writer, so each case needs a new one. A shared writer would carry the
    // chunks of one case over into the next.
    RecordWriter fresh(reporting, files, finaliser, settings);
    for (const auto& [site, text] : c.chunks) {
      std::string chunk = text;
      fresh.WriteSiteData(chunk, site);
    }
    // This closes the files without renaming them, which is why the last file of a site is
    // expected as .ip and not as .dat.
    files.CloseAllFiles();
    std::vector<std::string> described;
    for (const auto& name : FileNames(data.Path()))
      described.push_back(Describe(data.Path() / name));
    EXPECT_EQ(described, c.files) << c.what;
  }
  EXPECT_TRUE(log.entries.empty());
}

TEST_F(RecordWriterTest, ATimedRotationLeavesTheCountAlone) {
  settings.maxCount = 3;
  Chunk(1, "a");
  Chunk(1, "b");
  // With an interval of 1 the very first tick rotates, so "ab" is closed and finished as a .dat
  // file before the next chunk arrives.
  finaliser.FileTimerTick(1);
  Chunk(1, "c");  // the third chunk: a rotation first
  Chunk(1, "d");
  files.CloseAllFiles();
  EXPECT_EQ(Files(), (std::vector<std::string>{"1.dat:ab", "1.ip:cd"}));
}

// The chunk is cleaned down to nothing and no terminator is set, yet the site's file is opened all
// the same. It stays at zero bytes, and the pass deletes empty files instead of finishing them.
TEST_F(RecordWriterTest, AnEmptyChunkMakesAnEmptyFileThatTheNextPassDeletes) {
  Chunk(5, " \0 "s);
  EXPECT_TRUE(files.IsOpen(5));
  EXPECT_EQ(Files(), std::vector<std::string>{"5.ip:"});
  finaliser.Rotate();
  EXPECT_TRUE(Names().empty());
  EXPECT_TRUE(log.entries.empty());
}

// The counterpart of the empty file above: the two terminator bytes make the file non-empty, so
// the pass renames it to .dat and does not delete it.
TEST_F(RecordWriterTest, AnEmptyChunkWritesTheTerminatorAlone) {
  settings.lineEnd = "\r\n";
  Chunk(5, "");
  finaliser.Rotate();
  EXPECT_EQ(Files(), std::vector<std::string>{"5.dat:\r\n"});
}

TEST_F(RecordWriterTest, AMissingDataFolderHoldsEveryChunkWithOneReportAndStillCounts) {
  // A copy, because the next line changes dataFolder itself. The table, the finaliser and the
  // writer then all work against a folder that does not exist.
  const std::string folderPath = dataFolder;
  dataFolder = folderPath + "gone/";
  settings.maxCount = 2;
  // The open failure quotes the whole path, so the test has to foretell the file name. It can,
  // because the fixture's clock gives a known time.
  const std::string file = dataFolder + "7_2014011609301500000.ip";
  const LoggedEntry openFailed =
      ErrorEntry("open " + file + ": No such file or directory", "CreateOutputFile");
  const LoggedEntry chunkHeld =
      ErrorEntry("Failed to create temporary output file for site: 7", "DataArrival");
  const LoggedEntry listFailed =
      ErrorEntry("list " + dataFolder + ": No such file or directory", "RenameFiles");

  Chunk(7, "a");
  Chunk(7, "b");  // the second chunk rotates: the pass cannot list the folder
  Chunk(7, "c");
  // Three chunks give three reports: the failed open and the held chunk for "a", then the failed
  // listing of the rotation that "b" sets off. The chunks after the first are held without a
  // report of their own.
  EXPECT_EQ(log.entries, (std::vector<LoggedEntry>{openFailed, chunkHeld, listFailed}));
  EXPECT_FALSE(files.IsOpen(7));
  EXPECT_TRUE(writer.Holds(7));
  EXPECT_EQ(writer.Backlog().Chunks(), 3u);

  writer.RetryHeld();  // still no folder: counted, not reported
  EXPECT_EQ(log.entries.size(), 3u);
  std::filesystem::create_directory(dataFolder);
  writer.RetryHeld();
  EXPECT_FALSE(writer.Holds(7));
  EXPECT_FALSE(writer.Holding());
  // ASSERT, because the next lines index the fourth entry, which would be out of range if the
  // recovery had not been reported.
  ASSERT_EQ(log.entries.size(), 4u);
  EXPECT_EQ(log.entries[3].type, kTypeInformation);
  EXPECT_THAT(log.entries[3].message,
              ::testing::StartsWith("Output files are written again after 0 seconds"));
  EXPECT_EQ(fso.writes, std::vector<std::string>{"abc"}) << "held chunks go in one write";
}

// The writer finds at the next chunk that the file has gone from the folder. It reports this once
// and opens a file under the next free name, ending in 1 where the first ended in 0. "before" is
// gone with the removed file, while "after" is kept.
TEST_F(RecordWriterTest, AFileRemovedWhileOpenIsReportedAndTheNextChunkGoesToANewFile) {
  Chunk(4, "before");
  std::filesystem::remove(InData("4_2014011609301500000.ip"));
  Chunk(4, "after");
  EXPECT_EQ(log.entries,
            std::vector<LoggedEntry>{
                ErrorEntry("Output file of site 4 was removed while it was open", "DataArrival")});
  files.CloseAllFiles();
  EXPECT_EQ(Names(), std::vector<std::string>{"4_2014011609301500001.ip"});
  EXPECT_EQ(Files(), std::vector<std::string>{"4.ip:after"});
}

TEST_F(RecordWriterTest, AFileRemovedBetweenChecksIsReportedWhenItCloses) {
  // How often the table checks that an open file still exists is fixed when it is built, so this
  // test needs a table of its own, with a pass and a writer made for that table.
  OutputFileTable checkedRarely{fso, clock, reporting, sites, dataFolder, std::chrono::hours(1)};
  Rotation pass{fso, reporting, checkedRarely, dataFolder};
  RecordWriter throttled{reporting, checkedRarely, pass, settings};
  std::string chunk = "before";
  throttled.WriteSiteData(chunk, 4);
  ASSERT_EQ(Names().size(), 1u);
  ASSERT_TRUE(std::filesystem::remove(InData(Names()[0])));
  chunk = "after";
  // On POSIX systems a removed file can still be written through its open handle. This write
  // therefore succeeds and nothing is logged until the close looks again.
  throttled.WriteSiteData(chunk, 4);  // within the interval: not asked again
  EXPECT_TRUE(log.entries.empty()) << ::testing::PrintToString(log.messages());
  checkedRarely.CloseAllFiles();
  EXPECT_EQ(log.entries,
            std::vector<LoggedEntry>{ErrorEntry(
                "Output file of site 4 was removed while it was open", "CloseAllFiles")});
  EXPECT_FALSE(checkedRarely.IsOpen(4));
}

// What the health watch hears of files that a close leaves for the rotation.
class WaitingFiles final : public SiteHealth {
 public:
  // The name is copied into the entry, because a view need not stay valid after the call. An entry
  // reads as site, colon and file name.
  void FileWaiting(std::int32_t site, std::string_view name) noexcept override {
    waiting.push_back(std::to_string(site) + ":" + std::string(name));
  }
  std::vector<std::string> waiting;
};

// The exchange closes the connection: the file is finished at once with
// finish_on_close, else it waits for the rotation, and the watch hears so.
TEST_F(RecordWriterTest, AClosedConnectionsFileIsFinishedOnlyWithFinishOnClose) {
  struct Case {
    const char* why;
    SiteFraming framing;
    // Makes a second write fail, so that the site still has text in the backlog when its
    // connection closes.
    bool heldInMemory;
    std::vector<std::string> files;  // Describe() of each, in name order
    std::vector<std::string> waiting;
  };
  // The line framing case shows that the close ends an unfinished record: "call" gains a line end
  // before the file is finished, while chunk framing leaves the text as it came. With text still
  // held, the file keeps its .ip name even though finishing on close is set.
  const Case cases[] = {
      {"finish_on_close=0: it waits", {}, false, {"4.ip:call"}, {"4:4_2014011609301500000.ip"}},
      {"finish_on_close=1: finished", {Framing::kChunk, true, true}, false, {"4.dat:call"}, {}},
      {"finish_on_close=1, line framing: the record ends, then it is finished",
       {Framing::kLine, true, true},
       false,
       {"4.dat:call\r\n"},
       {}},
      {"finish_on_close=1 with text held in memory: it waits",
       {Framing::kChunk, true, true},
       true,
       {"4.ip:call"},
       {"4:4_2014011609301500000.ip"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempFolder data;
    const std::string folderPath = data.WithSeparator();
    // Declared before the table, which reports to it, so that it is destroyed after the table.
    WaitingFiles health;
    OutputFileTable table{fso,   clock, reporting, sites, folderPath, std::chrono::milliseconds(0),
                          health};
    Rotation pass{fso, reporting, table, folderPath};
    RecordWriter closing{reporting, table, pass, settings};
    table.Framing().Configure(sites, c.framing);
    std::string chunk = "CALL";
    closing.WriteSiteData(chunk, 4);
    if (c.heldInMemory) {
      // Only the next write fails. That is enough to put "more" into the backlog while "call" is
      // already in the file.
      fso.failWrites = 1;
      chunk = "more";
      closing.WriteSiteData(chunk, 4);
      ASSERT_TRUE(closing.Holds(4));
      // Drops the report of the injected failure, so the check for an empty log below covers
      // EndSiteFile alone.
      log.entries.clear();
    }
    closing.EndSiteFile(4);
    EXPECT_FALSE(table.IsOpen(4));
    std::vector<std::string> described;
    for (const auto& name : FileNames(data.Path()))
      described.push_back(Describe(data.Path() / name));
    EXPECT_EQ(described, c.files);
    EXPECT_EQ(health.waiting, c.waiting);
    EXPECT_TRUE(log.entries.empty()) << ::testing::PrintToString(log.messages());
    // Empties the backlog so that nothing held outlives the case. The log is shared by all cases,
    // so whatever this adds is cleared as well.
    closing.GiveUpHeld();
    log.entries.clear();
  }
}

// A chunk for a site on either side of the valid range is lost but still takes part in the count.
// The one for site 1001 brings the count to 2 and so finishes "ab", although it is never written
// itself.
TEST_F(RecordWriterTest, ASiteOutsideTheTableIsReportedCountedAndNotWritten) {
  settings.maxCount = 2;
  Chunk(-1, "lost");    // 1
  Chunk(1, "a");        // 2: rotates
  Chunk(1, "b");        // 1
  Chunk(1001, "lost");  // 2: rotates
  Chunk(1, "c");        // 1
  EXPECT_EQ(log.entries,
            (std::vector<LoggedEntry>{ErrorEntry("Subscript out of range", "DataArrival"),
                                      ErrorEntry("Subscript out of range", "DataArrival")}));
  files.CloseAllFiles();
  EXPECT_EQ(Files(), (std::vector<std::string>{"1.dat:ab", "1.ip:c"}));
}

TEST_F(RecordWriterTest, AFailedWriteHoldsTheSitesChunksInOrderUntilTheRetryWritesThem) {
  Chunk(2, "a");
  const std::vector<std::string> names = Names();
  ASSERT_EQ(names.size(), 1u);
  // Makes one write fail and lets later ones work. That "c" is held all the same therefore comes
  // from the order rule and not from a second failure.
  fso.failWrites = 1;
  Chunk(2, "b");
  EXPECT_EQ(log.entries, std::vector<LoggedEntry>{ErrorEntry(
                             FaultyFileSystem::InjectedFailure("write", names[0]), "DataArrival")});
  EXPECT_TRUE(files.IsOpen(2));
  EXPECT_TRUE(writer.Holds(2));
  Chunk(2, "c");  // after what is held, never before it
  Chunk(3, "x");  // another site's file is written as ever
  // Only writes that succeeded are recorded here. The failed "b" and the held "c" are missing
  // until the retry writes them together as "bc".
  EXPECT_EQ(fso.writes, (std::vector<std::string>{"a", "x"}));
  writer.RetryHeld();
  EXPECT_FALSE(writer.Holds(2));
  files.CloseAllFiles();
  EXPECT_EQ(Names().size(), 2u) << "the held chunks go to the same file";
  EXPECT_EQ(Files(), (std::vector<std::string>{"2.ip:abc", "3.ip:x"}));
  EXPECT_EQ(fso.writes, (std::vector<std::string>{"a", "x", "bc"}));
}

// A write that the disk cuts short leaves nothing of its chunk in the file:
// what the file took is cut off again, so that a file finished meanwhile ends
// on a whole chunk, and the retry writes the chunk whole.
TEST_F(RecordWriterTest, AWriteCutShortIsCutBackSoTheFileEndsOnAWholeChunk) {
  settings.lineEnd = "\r\n";
  Chunk(1, "first");
  fso.cutWriteAt = 4;
  Chunk(1, "second");
  // "first" and its terminator take 7 bytes. The cut write adds 4 bytes of the second chunk,
  // making 11, and the file is then truncated back to 7.
  EXPECT_EQ(fso.truncations, std::vector<std::uint64_t>{7});
  files.CloseAllFiles();  // a rotation while the chunk is held
  EXPECT_EQ(Files(), std::vector<std::string>{"1.ip:first\r\n"});
  // The file the chunk was meant for is closed by now, so the retry opens a new one and the site
  // ends up with two files.
  writer.RetryHeld();
  files.CloseAllFiles();
  EXPECT_EQ(Files(), (std::vector<std::string>{"1.ip:first\r\n", "1.ip:second\r\n"}));
}

// The summary of a lasting outage comes once a minute, whatever the number of
// failures, and the outage's end once everything held is written.
TEST_F(RecordWriterTest, ALastingOutageIsSummedUpOnceAMinute) {
  auto now = std::chrono::steady_clock::time_point{};
  // The writer takes its time from this lambda, so the loop can pass through 150 seconds without
  // waiting.
  RecordWriter timed{reporting, files, finaliser, settings, [&] { return now; }};
  std::string chunk = "a";
  // Written before the failures begin, so the site has an open file and the outage concerns writes
  // and not the opening of a file.
  timed.WriteSiteData(chunk, 5);
  const std::vector<std::string> names = Names();
  fso.failWrite = [](std::string_view) { return true; };
  for (int second = 0; second < 150; ++second) {
    chunk = 'b';
    timed.WriteSiteData(chunk, 5);
    timed.RetryHeld();
    now += std::chrono::seconds(1);
  }
  const std::vector<std::string> messages = log.messages();
  // The first failure is reported at second 0 and summaries follow at seconds 60 and 120; the next
  // would be due at 180, after the loop. One chunk arrives each second from 0 on, so 61 are held
  // at the first summary and 121 at the second.
  ASSERT_EQ(messages.size(), 3u) << ::testing::PrintToString(messages);
  EXPECT_THAT(messages[1], ::testing::StartsWith("Output files still cannot be written: "));
  EXPECT_THAT(messages[1], ::testing::HasSubstr("Held in memory until writing works: 61 chunks"));
  EXPECT_THAT(messages[2], ::testing::HasSubstr("121 chunks"));
  fso.failWrite = nullptr;
  timed.RetryHeld();
  ASSERT_EQ(log.entries.size(), 4u);
  EXPECT_THAT(log.entries[3].message,
              ::testing::StartsWith("Output files are written again after 150 seconds"));
  files.CloseAllFiles();
  EXPECT_EQ(Files(), std::vector<std::string>{"5.ip:a" + std::string(150, 'b')});
}

TEST_F(RecordWriterTest, WhatCannotBeWrittenBeforeTheStopIsReportedAndLetGo) {
  // More failures than the test makes attempts, so the last try before the stop fails as well.
  fso.failWrites = 100;
  Chunk(4, "abc");
  Chunk(4, "de");
  writer.GiveUpHeld();
  EXPECT_FALSE(writer.Holding() && writer.Holds(4));
  ASSERT_FALSE(log.entries.empty());
  // "abc" and "de" make the 5 bytes in 2 chunks. No terminator is set, so none is counted.
  EXPECT_EQ(log.entries.back(),
            ErrorEntry("Data of site 4 held in memory could not be written before the stop: 5 "
                       "bytes in 2 chunks are lost",
                       "DataArrival"));
}

TEST_F(RecordWriterTest, AFailedCloseInARotationStillLetsTheChunkThrough) {
  sites.maxSite = 2;
  settings.maxCount = 2;
  Chunk(1, "a");
  const std::string first = Names().at(0);
  // Matched by name so that only the close of the first file fails, and the later close of the
  // file holding "b" works. The rotation reports the failure, still renames the file to .dat and
  // lets "b" go to a new one.
  fso.failClose = [&](std::string_view name) { return name == first; };
  Chunk(1, "b");
  EXPECT_EQ(log.entries, std::vector<LoggedEntry>{ErrorEntry(
                             FaultyFileSystem::InjectedFailure("close", first), "CloseAllFiles")});
  files.CloseAllFiles();
  EXPECT_EQ(Files(), (std::vector<std::string>{"1.dat:a", "1.ip:b"}));
}

}  // namespace
}  // namespace pbx::testing
