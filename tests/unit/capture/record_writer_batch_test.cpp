// Chunks handed to the record writer together (the datagrams of one receive
// batch): the files, the reports and the count must be what one chunk at a
// time gives, with one write per site between two count-driven rotations.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <tuple>
#include <utility>

#include "capture/chunk_observer.hpp"
#include "capture_fixture.hpp"
#include "config/site_table.hpp"

namespace pbx::testing {
namespace {

using namespace std::string_literals;

using Batch = std::vector<std::pair<std::int32_t, std::string>>;

struct BatchCase {
  const char* what;
  std::int16_t maxCount;
  bool appendReturn;
  std::vector<Batch> batches;
  // Writes of the batched road that reached a file (an empty one makes no
  // system call, but counts here).
  std::size_t writes;
  // Between the batches every open `.ip` file is removed.
  bool removeBetween = false;
  // The first writes that fail, counted from the start.
  int failWrites = 0;
  bool missingFolder = false;
  // Site 1 line-framed (lower-casing), site 2 chunk-framed keeping the case;
  // the other sites chunk-framed and lower-casing.
  bool framed = false;
  // Every write to this site's files fails (0: none).
  std::int32_t failSite = 0;
};

const BatchCase kCases[] = {
    {"three sites interleaved, one write each",
     0,
     true,
     {{{1, "A1"}, {2, "B1"}, {1, " A2 "}, {3, "C1"}, {2, "B2\r\n"}, {1, "A3"}}},
     3},
    {"the same without a terminator", 0, false, {{{1, "A1"}, {2, "B1"}, {1, "A2"}, {1, "A3"}}}, 2},
    {"max_count 1: every chunk in a file of its own",
     1,
     true,
     {{{1, "a"}, {1, "b"}, {2, "c"}, {1, "d"}}},
     4},
    {"max_count 2: the rotations split the batch",
     2,
     true,
     {{{1, "a"}, {2, "b"}, {1, "c"}, {2, "d"}, {1, "e"}}},
     5},
    {"max_count 3: the count runs on across batches",
     3,
     false,
     {{{1, "a"}, {1, "b"}, {1, "c"}, {1, "d"}}, {{1, "e"}, {1, "f"}, {2, "g"}}},
     5},
    {"max_count 2 with a rotation at the first chunk of a batch",
     2,
     true,
     {{{1, "a"}}, {{2, "b"}, {2, "c"}, {1, "d"}}},
     3},
    {"empty and NUL-only datagrams write the terminator alone",
     0,
     true,
     {{{1, ""}, {1, "\0\0"s}, {1, "  \0 "s}, {2, ""}, {1, "X"}}},
     2},
    {"empty and NUL-only datagrams without a terminator still open files",
     2,
     false,
     {{{1, ""}, {1, "\0"s}, {2, "\0\0"s}, {2, "Y"}, {3, " "}}},
     5},
    {"sites outside the table are counted, reported and not written",
     2,
     true,
     {{{-1, "lost"}, {1, "a"}, {1001, "lost"}, {1, "b"}, {2, "c"}}},
     3},
    {"a file removed between batches: one report, the rest in a new file",
     0,
     true,
     {{{4, "before"}, {5, "other"}}, {{4, "a"}, {5, "b"}, {4, "c"}}},
     4,
     true},
    {"a failed write: its site's chunks are held from there on, the others land",
     0,
     true,
     {{{1, "a"}, {2, "b"}, {1, "c"}, {1, "d"}}},
     1,
     false,
     1},
    {"failed writes of one site: every chunk held, none tried twice",
     0,
     false,
     {{{1, "a"}, {1, "b"}, {1, "c"}, {1, "d"}}},
     0,
     false,
     2},
    {"a missing data folder: one report, the chunks held, the count still runs",
     2,
     true,
     {{{7, "a"}, {7, "b"}, {8, "c"}}},
     0,
     false,
     0,
     true},
    {"line-framed and case-keeping sites are gathered too",
     0,
     true,
     {{{3, "A1"}, {1, "REC ONE\r\nREC T"}, {3, "A2"}, {2, " Keep Case "}, {3, "A3"}, {1, "WO\r\n"}},
      {{2, "Again"}, {4, "B1"}, {4, "B2"}}},
     5,
     false,
     0,
     false,
     true},
    {"a line-framed site's NUL-only datagrams open no file and take no place",
     0,
     true,
     {{{1, "\0\0"s}, {3, "a"}, {1, "X\r\n"}, {1, "\0"s}, {4, "b"}},
      {{3, "c"}, {1, "\0"s}, {1, "Y\n"}, {1, "\0"s}},
      {{1, "\0"s}, {4, "z"}}},
     6,
     true,
     0,
     false,
     true},
    {"a rotation inside a line-framed record: the held file takes what ends it",
     3,
     false,
     {{{1, "AB"}, {3, "a"}, {1, "C"}, {3, "x"}, {1, "D\r\nE"}, {3, "b"}, {1, "F\n"}, {1, "G"}}},
     9,
     false,
     0,
     false,
     true},
    {"a held line-framed file removed before the batch that ends its record",
     2,
     false,
     {{{1, "AB"}, {3, "x"}, {1, "C"}}, {{1, "D\n"}, {3, "y"}}},
     5,
     true,
     0,
     false,
     true},
    {"a line-framed site's failed write holds it, a NUL-only datagram adds nothing",
     0,
     false,
     {{{1, "R1\r\nR"}, {1, "2\n"}, {1, "\0"s}, {1, "R3\n"}}},
     0,
     false,
     2,
     false,
     true},
    {"a site whose writes fail in the middle of the batch: one report, its chunks held, the "
     "others land",
     0,
     true,
     {{{1, "a"}, {2, "b"}, {3, "c"}, {2, "d"}, {1, "e"}, {2, "f"}, {3, "g"}}},
     2,
     false,
     0,
     false,
     false,
     2},
    {"a line-framed site whose writes fail between others",
     0,
     false,
     {{{3, "a"},
       {1, "R1\r\nR"},
       {4, "b"},
       {1, "2\n"},
       {1, "\0"s},
       {3, "c"},
       {1, "R3\n"},
       {4, "d"}}},
     2,
     false,
     0,
     false,
     true,
     1},
    {"line framing under count-driven rotations in a batch",
     2,
     false,
     {{{1, "X1\r\nX"}, {3, "a"}, {1, "2\r\n"}, {3, "b"}, {2, "Cc"}, {3, "c"}, {1, "X3\r\n"}}},
     7,
     false,
     0,
     false,
     true},
};

// One side of the comparison: a writer over a data folder of its own.
class Side final : public CaptureTest {
 public:
  explicit Side(const BatchCase& c) {
    sites.maxSite = 999;
    settings.maxCount = c.maxCount;
    settings.lineEnd = c.appendReturn ? "\r\n" : "";
    fso.failWrites = c.failWrites;
    if (c.failSite != 0) {
      fso.failWrite = [prefix = std::to_string(c.failSite) + "_"](std::string_view name) {
        return name.starts_with(prefix);
      };
    }
    if (c.missingFolder)
      dataFolder = folder.WithSeparator() + "gone/";
    if (c.framed) {
      SiteTable table;
      SiteOptions line;
      line.framing = Framing::kLine;
      SiteOptions kept;
      kept.lowercase = false;
      table.entries.push_back({1, "1", "10.0.0.1", false, line});
      table.entries.push_back({2, "2", "10.0.0.2", false, kept});
      files.Framing().Configure(table, SiteFraming{});
    }
    writer.SetObserver(&observed);
  }
  void TestBody() override {}

  void OneAtATime(const Batch& batch) {
    for (const auto& [site, text] : batch)
      Chunk(site, text);
  }
  // What the observer was told, each site's chunks in the order told.
  struct Observed final : ChunkObserver {
    void ChunkWritten(const WrittenChunk& chunk) noexcept override {
      bySite[chunk.site].push_back(
          {std::filesystem::path(chunk.path).filename().string(), chunk.offset, chunk.length});
    }
    std::map<std::int32_t, std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>>>
        bySite;
  };
  Observed observed;

  void Together(const Batch& batch) {
    std::vector<SiteChunk> chunks;
    for (const auto& [site, text] : batch)
      chunks.push_back({site, text});
    writer.WriteSiteChunks(chunks);
  }
  void RemoveOpenFiles() {
    for (const std::string& name : Names()) {
      if (name.ends_with(".ip"))
        std::filesystem::remove(InData(name));
    }
  }
  // Everything a chunk can change: the files and their names, the entries
  // (with this side's folder taken out of them), which sites hold a file.
  struct Outcome {
    std::vector<std::string> names;
    std::vector<std::string> files;
    std::vector<std::string> messages;
    std::vector<bool> open;
    decltype(Observed::bySite) told;
    bool operator==(const Outcome&) const = default;
  };
  Outcome Finish() {
    Outcome outcome;
    for (std::int32_t site = 1; site <= 8; ++site)
      outcome.open.push_back(files.IsOpen(site));
    files.CloseAllFiles();
    outcome.told = observed.bySite;
    outcome.names = Names();
    outcome.files = Files();
    for (std::string message : log.messages()) {
      for (std::size_t at; (at = message.find(folder.WithSeparator())) != std::string::npos;)
        message.replace(at, folder.WithSeparator().size(), "<folder>/");
      outcome.messages.push_back(message);
    }
    return outcome;
  }
  std::size_t Writes() const { return fso.writes.size(); }
};

void PrintTo(const Side::Outcome& outcome, std::ostream* out) {
  *out << "names " << ::testing::PrintToString(outcome.names) << "\n files "
       << ::testing::PrintToString(outcome.files) << "\n entries "
       << ::testing::PrintToString(outcome.messages) << "\n open "
       << ::testing::PrintToString(outcome.open) << "\n told "
       << ::testing::PrintToString(outcome.told);
}

TEST(RecordWriterBatch, WritesWhatOneChunkAtATimeWritesWithOneWritePerSite) {
  for (const BatchCase& c : kCases) {
    SCOPED_TRACE(c.what);
    Side single(c);
    Side batched(c);
    for (std::size_t index = 0; index < c.batches.size(); ++index) {
      if (index > 0 && c.removeBetween) {
        single.RemoveOpenFiles();
        batched.RemoveOpenFiles();
      }
      single.OneAtATime(c.batches[index]);
      batched.Together(c.batches[index]);
    }
    const std::size_t batchedWrites = batched.Writes();
    const Side::Outcome expected = single.Finish();
    EXPECT_EQ(batched.Finish(), expected);
    EXPECT_EQ(batchedWrites, c.writes);
    EXPECT_FALSE(expected.files.empty() && !c.missingFolder) << "the case writes nothing";
  }
}

using RecordWriterBatchTest = CaptureTest;

TEST_F(RecordWriterBatchTest, AWriteCutShortLeavesNothingOfItAndTheRetryWritesItWhole) {
  fso.cutWriteAt = 3;
  const std::vector<SiteChunk> chunks{{1, "AA"}, {1, "BB"}, {1, "CC"}, {1, "DD"}};
  writer.WriteSiteChunks(chunks);
  ASSERT_EQ(Names().size(), 1u);
  EXPECT_EQ(log.entries,
            std::vector<LoggedEntry>{
                ErrorEntry(FaultyFileSystem::InjectedFailure("write", Names()[0]), "DataArrival")});
  // "aab" reached the file before the failure and was cut off again.
  EXPECT_EQ(fso.truncations, std::vector<std::uint64_t>{0});
  EXPECT_EQ(writer.Backlog().Chunks(), 4u);
  writer.RetryHeld();
  EXPECT_EQ(fso.writes, (std::vector<std::string>{"aab", "aabbccdd"}));
  files.CloseAllFiles();
  EXPECT_EQ(Files(), std::vector<std::string>{"1.ip:aabbccdd"});
}

TEST_F(RecordWriterBatchTest, AWriteCutInTheMiddleOfABatchTouchesOnlyItsSiteAndDoublesNothing) {
  struct Told final : ChunkObserver {
    void ChunkWritten(const WrittenChunk& chunk) noexcept override {
      told.push_back(std::to_string(chunk.site) + "@" + std::to_string(chunk.offset) + "+" +
                     std::to_string(chunk.length));
    }
    std::vector<std::string> told;
  } observer;
  writer.SetObserver(&observer);
  // Site 1's write (2 bytes) is whole; site 2's (9 bytes) is cut inside its
  // second chunk; site 3 comes after it.
  fso.cutWriteAt = 4;
  const std::vector<SiteChunk> chunks{{1, "A"},   {2, "BBB"}, {3, "C"},
                                      {2, "DDD"}, {1, "E"},   {2, "FFF"}};
  writer.WriteSiteChunks(chunks);
  EXPECT_EQ(fso.writes, (std::vector<std::string>{"ae", "bbbd", "c"}));
  const std::vector<std::string> names = Names();
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(log.entries, std::vector<LoggedEntry>{ErrorEntry(
                             FaultyFileSystem::InjectedFailure("write", names[1]), "DataArrival")});
  // Nothing of site 2 is told of until it is in the file whole, each chunk
  // at its own offset.
  EXPECT_EQ(observer.told, (std::vector<std::string>{"1@0+1", "1@1+1", "3@0+1"}));
  writer.RetryHeld();
  writer.SetObserver(nullptr);
  EXPECT_EQ(observer.told,
            (std::vector<std::string>{"1@0+1", "1@1+1", "3@0+1", "2@0+3", "2@3+3", "2@6+3"}));
  files.CloseAllFiles();
  EXPECT_EQ(Files(), (std::vector<std::string>{"1.ip:ae", "2.ip:bbbdddfff", "3.ip:c"}));
}

TEST_F(RecordWriterBatchTest, AWriteCutAtAChunkBoundaryIsCutBackAllTheSame) {
  // The cut falls after "aa" and the empty chunk: the whole write goes again.
  fso.cutWriteAt = 2;
  const std::vector<SiteChunk> chunks{{1, "AA"}, {1, "\0"}, {1, "CC"}, {1, "DD"}};
  writer.WriteSiteChunks(chunks);
  EXPECT_EQ(log.entries.size(), 1u);
  EXPECT_EQ(fso.truncations, std::vector<std::uint64_t>{0});
  writer.RetryHeld();
  EXPECT_EQ(fso.writes, (std::vector<std::string>{"aa", "aaccdd"}));
}

TEST_F(RecordWriterBatchTest, SixtyFourDatagramsOfFourSitesAreFourWrites) {
  settings.lineEnd = "\r\n";
  std::vector<std::string> texts;
  for (int index = 0; index < 64; ++index)
    texts.push_back("RECORD " + std::to_string(index));
  std::vector<SiteChunk> chunks;
  for (int index = 0; index < 64; ++index)
    chunks.push_back({index % 4 + 1, texts[static_cast<std::size_t>(index)]});
  writer.WriteSiteChunks(chunks);
  ASSERT_EQ(fso.writes.size(), 4u);
  std::string site1;
  for (int index = 0; index < 64; index += 4)
    site1 += "record " + std::to_string(index) + "\r\n";
  EXPECT_EQ(fso.writes[0], site1);
  EXPECT_TRUE(log.entries.empty());
}

}  // namespace
}  // namespace pbx::testing
