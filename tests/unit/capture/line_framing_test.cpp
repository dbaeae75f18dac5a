// Line framing: the stream scanner over tables of record sets, and the writer
// that keeps every record whole across chunk boundaries and rotations.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "capture/chunk_observer.hpp"
#include "capture/line_framing.hpp"
#include "capture/site_framing.hpp"
#include "capture_fixture.hpp"
#include "config/site_table.hpp"
#include "support/line_records.hpp"

namespace pbx::testing {
namespace {

using namespace std::string_literals;

// Exercises line framing from the inside out. First the scanner alone gets the same text cut in
// many ways, and its cleaned output and record ends are compared with those of the uncut text.
// Then the record writer, the open files and the finaliser work together: chunks go in, rotations
// and stream ends come between them, and the files found in the folder show where the text was
// divided. The last tests cover chunk framing and a change of framing while a stream runs.
std::set<std::size_t> EndsOf(std::string_view written) {
  return RecordEndsOf(written);
}

// The pieces of `text` cut at `cuts` (ascending).
std::vector<std::string> Pieces(const std::string& text, const std::vector<std::size_t>& cuts) {
  // N cuts give N + 1 pieces: "ABCD" cut at 1 and 3 gives "A", "BC" and "D". The cuts must ascend
  // and stay within the text, since each length is the difference from the cut before; a cut at
  // either end gives an empty piece.
  std::vector<std::string> pieces;
  std::size_t from = 0;
  for (const std::size_t cut : cuts) {
    pieces.push_back(text.substr(from, cut - from));
    from = cut;
  }
  pieces.push_back(text.substr(from));
  return pieces;
}

std::vector<std::vector<std::string>> Splits(const std::string& sent, std::uint32_t seed) {
  std::vector<std::vector<std::string>> splits;
  // Every single cut is tried, both ends included, so each pair of neighbouring bytes, such as CR
  // and LF, is separated once. A text of 3 bytes gives 4 such splits, and 40 random ones follow.
  for (std::size_t k = 0; k <= sent.size(); ++k)
    splits.push_back(Pieces(sent, {k}));
  // The generator starts from a given seed, so a split that fails comes back in the next run.
  std::mt19937 generator(seed);
  for (int round = 0; round < 40; ++round) {
    std::vector<std::size_t> cuts;
    // The first cut falls after 1 to 4 bytes and the others 1 to 6 bytes apart, so a record is
    // often spread over several chunks.
    for (std::size_t at = 1 + generator() % 4; at < sent.size(); at += 1 + generator() % 6)
      cuts.push_back(at);
    splits.push_back(Pieces(sent, cuts));
  }
  return splits;
}

TEST(LineScanner, CleansEveryRecordSetAlikeHoweverTheChunksFallAndFindsEveryRecordEnd) {
  for (const RecordSet& set : RecordSets()) {
    const std::set<std::size_t> expectedEnds = [&] {
      auto ends = EndsOf(set.written);
      // A CR at the very end may still get its LF: no end is known there yet.
      if (set.written.ends_with('\r'))
        ends.erase(set.written.size());
      return ends;
    }();
    for (const auto& pieces : Splits(set.sent, 22)) {
      LineScanner scanner;
      std::string out;
      std::set<std::size_t> ends;
      for (const std::string& piece : pieces) {
        // The scanner counts its ends from the start of the piece's cleaned text; the length
        // gathered so far turns them into places in the whole stream.
        const std::size_t base = out.size();
        std::string cleaned;
        const LineScanEnds found = scanner.Scan(piece, set.lowercase, cleaned);
        out += cleaned;
        // The scanner gives just the first and the last end of a piece. When a piece has a single
        // end the two are equal, and both inserts name the same place.
        if (found.first) {
          ends.insert(base + *found.first);
          ends.insert(base + *found.last);
          // An end may lie at offset 0 of a piece, when its first byte shows that a CR from the
          // piece before stood alone. The end then belongs to text already gathered, or is 0 when
          // there is none.
          EXPECT_TRUE(EndsOf(out).contains(base + *found.first) || base + *found.first == 0)
              << set.name << " piece \"" << piece << "\"";
          EXPECT_LE(*found.first, *found.last);
        }
      }
      EXPECT_EQ(out, set.written) << set.name;
      // The ends in the middle of a piece are not reported, so the ends found are checked one by
      // one against the expected set and the two sets are not compared as equal.
      for (const std::size_t end : ends)
        EXPECT_TRUE(expectedEnds.contains(end)) << set.name << " end at " << end;
      // After a last CR the scanner cannot know yet whether an LF follows, so it does not claim to
      // stand at a record end.
      EXPECT_EQ(scanner.AtRecordEnd(), !set.written.ends_with('\r')) << set.name;
    }
  }
}

TEST(LineScanner, ALoneCrAtAChunkEndIsAnEndOnlyOnceTheNextByteIsNoLf) {
  LineScanner scanner;
  std::string out;
  EXPECT_FALSE(scanner.Scan("AB\r", false, out).first);
  EXPECT_FALSE(scanner.AtRecordEnd());
  // The s suffix keeps the NULs; as a plain literal this text would end at the first of them and
  // be empty.
  EXPECT_FALSE(scanner.Scan("\0\0"s, false, out).first) << "NULs do not decide";
  // The place is counted within this call's output, although `out` already holds three characters:
  // the LF is its first byte, so the end is at 1.
  EXPECT_EQ(scanner.Scan("\nC", false, out).first, 1u) << "the LF belongs to the CR";
  EXPECT_FALSE(scanner.Scan("\r", false, out).first);
  EXPECT_EQ(scanner.Scan("D\n", false, out).first, 0u) << "the CR ended its record before D";
  EXPECT_EQ(out, "AB\r\nC\rD\n");
  // Without the reset the NUL below would not be a leading one, since the scanner remembers its
  // place in the stream from call to call.
  scanner.Reset();
  out.clear();
  // The NUL in front is dropped, X is put in lower case, and the NUL after the text becomes CR LF.
  scanner.Scan("\0X\0"s, true, out);
  EXPECT_EQ(out, "x\r\n") << "after a reset a NUL leads, and is removed";
}

// One case of a stream's end or a file's end between chunks. In `steps`, "|"
// ends the stream (a change of connection) and "/" ends the file; any other
// step is a chunk. In `written`, "|" marks a stream end that left text inside
// a record, "/" a file end.
struct StreamEndCase {
  const char* name;
  std::vector<std::string> steps;
  std::string written;
};

const std::vector<StreamEndCase>& StreamEndCases() {
  // In the cases with a file end only a CR at the very end of the file changes what follows: the
  // next LF is then its second half and is dropped, once. So "\n\nCD\n" after "AB\r" loses one LF
  // and keeps the other as an empty record.
  static const std::vector<StreamEndCase> cases = {
      // Changes of connection.
      {"text left inside a record", {"AB", "|", "CD\n"}, "AB|CD\n"},
      {"a record that has ended", {"AB\n", "|", "CD\n"}, "AB\nCD\n"},
      {"a CR that waits for its LF ends its record", {"AB\r", "|", "CD\n"}, "AB\rCD\n"},
      {"a NUL end", {"AB\0"s, "|", "CD\n"}, "AB\r\nCD\n"},
      {"the new stream's leading NULs are padding", {"AB", "|", "\0\0CD\0"s}, "AB|CD\r\n"},
      {"two ends in a row leave one mark", {"AB", "|", "|", "CD\n"}, "AB|CD\n"},
      // File ends.
      {"an LF after the file's last CR is its second half", {"AB\r", "/", "\nCD\n"}, "AB\r/CD\n"},
      {"NULs between the halves decide nothing", {"AB\r", "/", "\0\0"s, "\n", "CD\r"}, "AB\r/CD\r"},
      {"text after the file's last CR begins a record", {"AB\r", "/", "CD\n"}, "AB\r/CD\n"},
      {"a CR after the file's last CR is an empty record", {"AB\r", "/", "\rCD\n"}, "AB\r/\rCD\n"},
      {"only the first LF is the second half", {"AB\r", "/", "\n\nCD\n"}, "AB\r/\nCD\n"},
      {"an LF after an LF is a record of its own", {"AB\n", "/", "\nCD\n"}, "AB\n/\nCD\n"},
      {"a file that ends inside a record keeps no LF back", {"AB", "/", "\nCD\n"}, "AB/\nCD\n"},
      {"without a file end the halves stay together", {"AB\r", "\nCD\n"}, "AB\r\nCD\n"},
  };
  return cases;
}

TEST(LineScanner, AStreamEndFinishesTheRecordAndAFileEndTakesTheCrAsAnEnd) {
  for (const StreamEndCase& test : StreamEndCases()) {
    LineScanner scanner;
    std::string written;
    for (const std::string& step : test.steps) {
      if (step == "|") {
        // EndStream adds no text itself; it returns true when a record was cut off, and the caller
        // then writes the end. A second end in a row finds nothing open and returns false.
        if (scanner.EndStream())
          written += '|';
        EXPECT_TRUE(scanner.AtRecordEnd()) << test.name;
      } else if (step == "/") {
        // Called at every file end, whatever the last byte was; after an LF or inside a record it
        // must have no effect on the text that follows.
        scanner.EndAtCr();
        written += '/';
      } else {
        scanner.Scan(step, false, written);
      }
    }
    EXPECT_EQ(written, test.written) << test.name;
  }
}

class LineWriterTest : public CaptureTest {
 protected:
  void Frame(bool lowercase) {
    // This is the framing for sites that set none of their own in the table.
    files.Framing().Configure(sites, SiteFraming{Framing::kLine, lowercase});
  }

  // Each file's text in name order (by site, then by opening), with whether
  // it is finished.
  std::vector<std::pair<std::string, bool>> Contents(const TempFolder& data) const {
    // The folder is passed in because the tests below use a new one for each split or record set,
    // not the fixture's own.
    std::vector<std::pair<std::string, bool>> contents;
    for (const auto& name : FileNames(data.Path())) {
      contents.emplace_back(ReadFile(data.Path() / name), name.ends_with(".dat"));
    }
    return contents;
  }
};

// Every file holds whole records: joined they are the cleaned stream, and each
// ends where the stream has a record end.
void ExpectWholeRecords(const std::vector<std::pair<std::string, bool>>& contents,
                        const RecordSet& set, const std::string& what) {
  const std::set<std::size_t> ends = EndsOf(set.written);
  // The texts are joined one after another and the length so far is looked up each time. If the
  // stream is "AB\r\nCD\n" and a file stops after "AB\r\nC", the length is 5, which is no record
  // end.
  std::string joined;
  for (const auto& [text, finished] : contents) {
    EXPECT_FALSE(text.empty()) << what;
    joined += text;
    EXPECT_TRUE(ends.contains(joined.size()))
        << what << ": a file ends inside a record: \"" << text << "\"";
  }
  EXPECT_EQ(joined, set.written) << what;
}

TEST_F(LineWriterTest, MaxCountRotationsNeverSplitARecordHoweverTheChunksFall) {
  for (const RecordSet& set : RecordSets()) {
    Frame(set.lowercase);
    // Counts the splits only to name the one that failed in the message.
    int split = 0;
    for (const auto& pieces : Splits(set.sent, 7)) {
      TempFolder data;
      dataFolder = data.WithSeparator();
      // Every chunk asks for a rotation, the worst case for a record.
      settings.maxCount = 1;
      // Every split gets its own folder and its own writer, so each run starts from an empty
      // folder and its files can be compared with the whole stream.
      RecordWriter fresh(reporting, files, finaliser, settings);
      files.Framing().Configure(sites, SiteFraming{Framing::kLine, set.lowercase});
      for (const std::string& piece : pieces) {
        std::string chunk = piece;
        fresh.WriteSiteData(chunk, 3);
      }
      // Closing does not rename, so the last file may keep its .ip name; Contents reads both kinds
      // and the joined text is complete.
      files.CloseAllFiles();
      ExpectWholeRecords(Contents(data), set,
                         std::string(set.name) + " split " + std::to_string(split++));
    }
  }
  EXPECT_TRUE(log.entries.empty());
}

TEST_F(LineWriterTest, OneDatagramPerRecordGivesTheSameFiles) {
  for (const RecordSet& set : RecordSets()) {
    TempFolder data;
    dataFolder = data.WithSeparator();
    // A rotation now falls due after every second chunk and not after each, so a file may hold
    // more than one record.
    settings.maxCount = 2;
    RecordWriter fresh(reporting, files, finaliser, settings);
    files.Framing().Configure(sites, SiteFraming{Framing::kLine, set.lowercase});
    for (const std::string& record : set.records) {
      std::string chunk = record;
      fresh.WriteSiteData(chunk, 4);
    }
    files.CloseAllFiles();
    ExpectWholeRecords(Contents(data), set, set.name);
  }
}

TEST_F(LineWriterTest, ATimedRotationLeavesAFileInsideARecordOpenUntilTheRecordEnds) {
  Frame(false);
  Chunk(1, "ONE\r\nTW");
  Chunk(2, "SITE2\n");
  // Site 2 stands at a record end and is finished at once. Site 1 stopped after "TW", so its
  // rotation is only noted and carried out later.
  finaliser.Rotate();
  EXPECT_EQ(Files(), (std::vector<std::string>{"1.ip:ONE\r\nTW", "2.dat:SITE2\n"}))
      << "site 1 is inside a record; the pass leaves its open file alone";
  EXPECT_TRUE(files.IsOpen(1));
  Chunk(1, "O\r");
  EXPECT_TRUE(files.IsOpen(1)) << "a CR at a chunk's end may be half of a CR LF";
  // One chunk is divided between two files here: the LF completes "TWO\r\n" and finishes the old
  // file, and "THREE\n" opens a new one.
  Chunk(1, "\nTHREE\n");
  EXPECT_EQ(Files(),
            (std::vector<std::string>{"1.dat:ONE\r\nTWO\r\n", "1.ip:THREE\n", "2.dat:SITE2\n"}));
  EXPECT_TRUE(log.entries.empty());
}

TEST_F(LineWriterTest, ARecordThatDoesNotEndInTimeIsNotWaitedFor) {
  Frame(false);
  // An hour cannot pass within the test, so only the limit of 10 bytes can end the wait.
  files.Framing().SetWaitLimits(std::chrono::hours(1), 10);
  Chunk(1, "AB");
  finaliser.Rotate();
  // These 12 bytes hold no record end and pass the limit of 10. The chunk is written whole before
  // the file is finished, so it is not cut at the limit.
  Chunk(1, "CDEFGHIJKLMN");
  EXPECT_EQ(Files(), (std::vector<std::string>{"1.dat:ABCDEFGHIJKLMN"}))
      << "past the bytes' limit the file is finished where it stands";
  Chunk(1, "O\nP");
  finaliser.Rotate();
  // Now the other way round: no time is allowed and the limit in bytes is far off, so it is the
  // clock that ends the wait, without any further chunk from the site.
  files.Framing().SetWaitLimits(std::chrono::seconds(0), 1 << 20);
  finaliser.FinishOverdueRecords();
  EXPECT_EQ(Files(), (std::vector<std::string>{"1.dat:ABCDEFGHIJKLMN", "1.dat:O\nP"}))
      << "a site gone quiet inside a record keeps its file no longer than the wait";
  // The rest of the record goes to a new file; a finished file is not opened again.
  Chunk(1, "Q\n");
  EXPECT_EQ(Files().back(), "1.ip:Q\n");
}

// One case of the writer around the end of a site's stream. In `steps`, "|"
// ends the stream (EndSiteRecord), "@rotate" rotates, "@overdue" finishes the
// files whose wait is overdue, "@cr-waited" makes every CR's wait for its LF
// past and "@quick" every record's wait; any other step is a chunk of site 1.
struct WriterEndCase {
  const char* name;
  // True for line framing in the case that is written, false for the default framing by chunks.
  bool line;
  std::vector<std::string> steps;
  // Each file is given as its site and extension, then its text: "1.dat:" is a finished file,
  // "1.ip:" one not finished yet.
  std::vector<std::string> files;
};

const std::vector<WriterEndCase>& WriterEndCases() {
  // What becomes of a late LF depends on the file. After a rotation has taken the waiting CR as an
  // end, the LF is dropped, so that the new file does not begin with an empty record. While the
  // file is still open the LF is written, and the pair stays whole.
  static const std::vector<WriterEndCase> cases = {
      // Changes of connection.
      {"text inside a record is ended with CR LF",
       true,
       {"ONE\r\nTW", "|", "THREE\n"},
       {"1.ip:ONE\r\nTW\r\nTHREE\n"}},
      {"a record that has ended gets nothing", true, {"ONE\n", "|", "TWO\n"}, {"1.ip:ONE\nTWO\n"}},
      {"a CR that waits for its LF ends its record as it stands",
       true,
       {"ONE\r", "|", "TWO\r"},
       {"1.ip:ONE\rTWO\r"}},
      {"a chunk-framed site gets nothing", false, {"ONE", "|", "TWO"}, {"1.ip:onetwo"}},
      {"no file, nothing written", true, {"|", "ONE\n"}, {"1.ip:ONE\n"}},
      {"a held file gets its end and is finished",
       true,
       {"ONE\r\nTW", "@rotate", "|", "THREE\n"},
       {"1.dat:ONE\r\nTW\r\n", "1.ip:THREE\n"}},
      {"a held file after a CR is finished as it stands",
       true,
       {"ONE\r", "@rotate", "|", "TWO\n"},
       {"1.dat:ONE\r", "1.ip:TWO\n"}},
      {"text in a file finished overdue stays as it is",
       true,
       {"@quick", "ONE", "@rotate", "|", "\0TWO\0"s},
       {"1.dat:ONE", "1.ip:TWO\r\n"}},
      // A CR at a chunk's end.
      {"a rotation holds a CR's file until its LF",
       true,
       {"ONE\r", "@rotate", "\nTWO\n"},
       {"1.dat:ONE\r\n", "1.ip:TWO\n"}},
      {"a rotation takes a CR that waited as an end, and drops its LF",
       true,
       {"ONE\r", "@cr-waited", "@rotate", "\nTWO\n"},
       {"1.dat:ONE\r", "1.ip:TWO\n"}},
      {"a held CR's file is finished once the CR has waited",
       true,
       {"ONE\r", "@rotate", "@overdue", "@cr-waited", "@overdue", "\nTWO\n"},
       {"1.dat:ONE\r", "1.ip:TWO\n"}},
      {"a CR that waited keeps its LF while its file is open",
       true,
       {"ONE\r", "@cr-waited", "\nTWO\n"},
       {"1.ip:ONE\r\nTWO\n"}},
      {"a CR that waited and text after it",
       true,
       {"ONE\r", "@cr-waited", "@rotate", "TWO\r"},
       {"1.dat:ONE\r", "1.ip:TWO\r"}},
  };
  return cases;
}

TEST_F(LineWriterTest, TheEndOfAStreamFinishesItsRecordAndACrAtAChunkEndWaitsOnlyASecond) {
  // What the observer was told, per file: each piece must follow the last.
  struct Told final : ChunkObserver {
    void ChunkWritten(const WrittenChunk& chunk) noexcept override {
      // By the name without its extension, which finishing changes.
      const std::string name = std::filesystem::path(chunk.path).stem().string();
      // A name not met before counts as 0 bytes in the map, so the first piece of a file must
      // begin at offset 0 and each later one where the last ended.
      if (chunk.offset != bytes[name])
        gaps.push_back(name);
      bytes[name] = chunk.offset + chunk.length;
    }
    std::map<std::string, std::uint64_t> bytes;
    std::vector<std::string> gaps;
  };
  for (const WriterEndCase& test : WriterEndCases()) {
    TempFolder data;
    dataFolder = data.WithSeparator();
    Told observer;
    RecordWriter fresh(reporting, files, finaliser, settings);
    fresh.SetObserver(&observer);
    // The steps "@quick" and "@cr-waited" change the limits in a table that all cases share, so
    // the usual values are put back before each case.
    files.Framing().SetWaitLimits(SiteFramingTable::kRecordWait,
                                  SiteFramingTable::kRecordWaitBytes);
    files.Framing().SetCrWait(SiteFramingTable::kCrWait);
    files.Framing().Configure(sites,
                              test.line ? SiteFraming{Framing::kLine, false} : SiteFraming{});
    for (const std::string& step : test.steps) {
      if (step == "|") {
        fresh.EndSiteRecord(1);
      } else if (step == "@rotate") {
        finaliser.Rotate();
      } else if (step == "@overdue") {
        finaliser.FinishOverdueRecords();
      } else if (step == "@cr-waited") {
        files.Framing().SetCrWait(std::chrono::seconds(0));
      } else if (step == "@quick") {
        files.Framing().SetWaitLimits(std::chrono::seconds(0), 1 << 20);
      } else {
        std::string chunk = step;
        fresh.WriteSiteData(chunk, 1);
      }
    }
    std::vector<std::string> found;
    for (const auto& name : FileNames(data.Path())) {
      // The files are read before they are closed, so a file still in use shows up as .ip and its
      // text is what has been written so far.
      found.push_back(Describe(data.Path() / name));
      // The sum includes the CR LF that a stream end adds and not just the bytes of the chunks; an
      // observer that missed it would fall behind the file's size.
      EXPECT_EQ(observer.bytes[std::filesystem::path(name).stem().string()],
                std::filesystem::file_size(data.Path() / name))
          << test.name << ": the observer was not told of every byte of " << name;
    }
    EXPECT_EQ(found, test.files) << test.name;
    EXPECT_TRUE(observer.gaps.empty()) << test.name;
    // The observer lives only for this case, so the writer lets go of it before either of them
    // goes.
    fresh.SetObserver(nullptr);
    files.CloseAllFiles();
  }
  EXPECT_TRUE(log.entries.empty());
}

TEST_F(LineWriterTest, TheStopClosesAFileInsideARecordAndANewStreamBeginsARecord) {
  Frame(true);
  Chunk(1, "REC");
  // Ending the stream comes before closing, because the CR LF for "REC" needs the file to be open
  // still.
  writer.EndSiteRecord(1);
  files.CloseAllFiles();
  // Closing leaves the .ip name; it is this step that turns it into .dat.
  finaliser.RenameFiles();
  EXPECT_EQ(Files(), (std::vector<std::string>{"1.dat:rec\r\n"}));
  Chunk(1, "\0\0NEXT\0"s);
  files.CloseAllFiles();
  EXPECT_EQ(Files().back(), "1.ip:next\r\n") << "leading NULs of the new stream are padding";
}

// While a line-framed site's text waits in memory for a disk that is full,
// its file's records stay whole: a rotation waits for the record's end that
// is held, however long (never overdue), and the end a change of connection
// adds goes after the held text.
TEST_F(LineWriterTest, ARecordHeldInMemoryIsEndedInItsOwnFileOnceWritingWorks) {
  Frame(true);
  // With no time and no bytes allowed every wait is overdue at once. Whatever still keeps the file
  // open below must then be the text in memory.
  files.Framing().SetWaitLimits(std::chrono::seconds(0), 0);
  Chunk(1, "AAA\r\nBB");
  // Makes the next write fail, so "B\r\nCC" stays in memory while the file on disk stops after
  // "BB".
  fso.failWrites = 1;
  Chunk(1, "B\r\nCC");
  ASSERT_TRUE(writer.Holds(1));
  finaliser.Rotate();
  finaliser.FinishOverdueRecords();
  EXPECT_TRUE(files.IsOpen(1)) << "the record's end is in memory: the file must wait for it";
  // The end belongs after "CC", the last text held. Written straight to the file, it would follow
  // "BB" and cut that record in two.
  writer.EndSiteRecord(1);  // the exchange connects anew
  // Now the held text is written in order: "b\r\n" completes the record and lets the waiting
  // rotation finish the file, and "cc" with its added CR LF goes to a new one.
  writer.RetryHeld();
  EXPECT_FALSE(writer.Holding());
  files.CloseAllFiles();
  finaliser.RenameFiles();
  EXPECT_EQ(Files(), (std::vector<std::string>{"1.dat:aaa\r\nbbb\r\n", "1.dat:cc\r\n"}));
}

TEST_F(LineWriterTest, TheObserverIsToldOfEveryPieceWrittenTheHeldFileFirst) {
  struct Told final : ChunkObserver {
    void ChunkWritten(const WrittenChunk& chunk) noexcept override {
      // The full name is kept here, extension included, so a piece reported only after its file
      // was renamed would carry another name than the one before it.
      names.push_back(std::filesystem::path(chunk.path).filename().string());
      pieces.emplace_back(chunk.offset, chunk.length);
    }
    std::vector<std::string> names;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;
  } observer;
  writer.SetObserver(&observer);
  Frame(false);
  Chunk(1, "ONE\r\nTW");
  finaliser.Rotate();
  // Its record's end goes to the held file, which is then finished; the rest
  // to a new one.
  Chunk(1, "O\nTHREE");
  // After "THREE" a chunk of NULs ends the record and is written as CR LF, two bytes at offset 5.
  // With no text before it, it would be padding and leave no trace.
  Chunk(1, "\0\0"s);
  writer.SetObserver(nullptr);
  using Piece = std::pair<std::uint64_t, std::uint64_t>;
  // "ONE\r\nTW" is 7 bytes at 0, and "O\n" 2 bytes at 7 of the same file. "THREE" then begins a
  // new file at 0 with 5 bytes, and its end follows.
  EXPECT_EQ(observer.pieces, (std::vector<Piece>{{0, 7}, {7, 2}, {0, 5}, {5, 2}}));
  ASSERT_EQ(observer.names.size(), 4u);
  EXPECT_EQ(observer.names[1], observer.names[0]);
  EXPECT_NE(observer.names[2], observer.names[0]);
  EXPECT_EQ(observer.names[3], observer.names[2]);
  EXPECT_EQ(Files(), (std::vector<std::string>{"1.dat:ONE\r\nTWO\n", "1.ip:THREE\r\n"}));
}

TEST_F(LineWriterTest, NeitherTrimsNorAppendsAndANulOnlyChunkOpensNoFile) {
  Frame(false);
  // A line end is set to show that it is not added to a line-framed site's chunks: the only end in
  // the file is the LF that was sent.
  settings.lineEnd = "\r\n";
  Chunk(1, "\0\0"s);
  EXPECT_TRUE(Names().empty());
  // The blanks on both sides and the capital letters have to reach the file as sent, since lower
  // case is off and this framing does not trim.
  Chunk(1, "  Mixed Case  ");
  Chunk(1, "\n");
  files.CloseAllFiles();
  EXPECT_EQ(Files(), (std::vector<std::string>{"1.ip:  Mixed Case  \n"}));
}

}  // namespace
}  // namespace pbx::testing

namespace pbx::testing {
namespace {

using namespace std::string_literals;
using ChunkCaseTest = CaptureTest;

TEST_F(ChunkCaseTest, ChunkFramingWithLowercaseOffKeepsTheCaseAndCleansAsEver) {
  SiteTable table;
  SiteOptions kept;
  // Only this one option is set; the site's framing is left to the default, as are both options of
  // site 2.
  kept.lowercase = false;
  table.entries.push_back({1, "1", "10.0.0.1", false, kept});
  table.entries.push_back({2, "2", "10.0.0.2", false, {}});
  files.Framing().Configure(table, SiteFraming{});
  settings.lineEnd = "\r\n";
  // Cleaning still removes the blanks and NULs around the text and adds the line end, for both
  // sites alike; the case of the letters is the only difference between the two files.
  Chunk(1, "  \0Call ABC\0 "s);
  Chunk(2, "  \0Call ABC\0 "s);
  files.CloseAllFiles();
  EXPECT_EQ(Files(), (std::vector<std::string>{"1.ip:Call ABC\r\n", "2.ip:call abc\r\n"}));
}

}  // namespace
// A reload changes a site's framing from its next chunk: `lowercase` alone
// keeps where the stream stands; a change of framing begins a new stream.
TEST(SiteFramingRetune, KeepsTheStreamForLowercaseAndBeginsAnewForAnotherFraming) {
  SiteTable sites;
  // The site sets its own line framing and leaves lower case unset, so that one comes from the
  // default passed to Configure.
  sites.entries.push_back({3, "3", "10.0.0.3", false, {std::nullopt, Framing::kLine}});
  SiteFramingTable table;
  table.Configure(sites, {});
  std::string out;
  // The text has no record end, so the stream now stands inside a record, which is the state the
  // changes below keep or drop.
  table.Scan(3, "half a rec", true, out);
  ASSERT_TRUE(table.MidRecord(3));

  table.Retune(3, {Framing::kLine, false});
  EXPECT_TRUE(table.MidRecord(3)) << "a lowercase change lost the stream's place";
  EXPECT_FALSE(table.Of(3).lowercase);

  table.Retune(3, {Framing::kChunk, true});
  EXPECT_FALSE(table.MidRecord(3));
  // Going back to lines must not bring back the half record from before, as its beginning was
  // received under another framing.
  table.Retune(3, {Framing::kLine, true});
  EXPECT_FALSE(table.MidRecord(3)) << "a new framing must begin a new stream";

  // A site number beyond the table is ignored when it is set, and reads as the default framing by
  // chunks.
  table.Retune(1001, {Framing::kLine, true});  // outside: nothing
  EXPECT_EQ(table.Of(1001).framing, Framing::kChunk);
}

}  // namespace pbx::testing
