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
  std::int16_t intMaxCount;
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
    {"a failed write: its chunk is lost, the next ones land",
     0,
     true,
     {{{1, "a"}, {2, "b"}, {1, "c"}, {1, "d"}}},
     3,
     false,
     1},
    {"two failed writes of one site",
     0,
     false,
     {{{1, "a"}, {1, "b"}, {1, "c"}, {1, "d"}}},
     2,
     false,
     2},
    {"a missing data folder: two reports per chunk, the count still runs",
     2,
     true,
     {{{7, "a"}, {7, "b"}, {8, "c"}}},
     0,
     false,
     0,
     true},
    {"line-framed and case-keeping sites between gathered ones",
     0,
     true,
     {{{3, "A1"}, {1, "REC ONE\r\nREC T"}, {3, "A2"}, {2, " Keep Case "}, {3, "A3"}, {1, "WO\r\n"}},
      {{2, "Again"}, {4, "B1"}, {4, "B2"}}},
     8,
     false,
     0,
     false,
     true},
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
    sites.intMaxSite = 999;
    settings.intMaxCount = c.intMaxCount;
    settings.strLineEnd = c.appendReturn ? "\r\n" : "";
    fso.failWrites = c.failWrites;
    if (c.missingFolder)
      strDataPath = folder.WithSeparator() + "gone/";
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
    for (std::string message : log.Messages()) {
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

TEST_F(RecordWriterBatchTest, AWriteCutShortReportsTheChunkItReachedAndWritesTheRestOneByOne) {
  fso.cutWriteAt = 3;
  const std::vector<SiteChunk> chunks{{1, "AA"}, {1, "BB"}, {1, "CC"}, {1, "DD"}};
  writer.WriteSiteChunks(chunks);
  ASSERT_EQ(Names().size(), 1u);
  EXPECT_EQ(log.entries,
            std::vector<LoggedEntry>{
                ErrorEntry(FaultyFileSystem::InjectedFailure("write", Names()[0]), "DataArrival")});
  // "aa" landed whole and "b" of "bb" before the failure; "cc" and "dd" are
  // written one write each, as they would have been one chunk at a time.
  EXPECT_EQ(fso.writes, (std::vector<std::string>{"aab", "cc", "dd"}));
  files.CloseAllFiles();
  EXPECT_EQ(Files(), std::vector<std::string>{"1.ip:aabccdd"});
}

TEST_F(RecordWriterBatchTest, AWriteCutAtAChunkBoundaryReportsTheNextChunkWithBytesInIt) {
  // The cut falls after "aa" and the empty chunk: both landed whole, and the
  // report is for "cc".
  fso.cutWriteAt = 2;
  const std::vector<SiteChunk> chunks{{1, "AA"}, {1, "\0"}, {1, "CC"}, {1, "DD"}};
  writer.WriteSiteChunks(chunks);
  EXPECT_EQ(log.entries.size(), 1u);
  EXPECT_EQ(fso.writes, (std::vector<std::string>{"aa", "dd"}));
}

TEST_F(RecordWriterBatchTest, SixtyFourDatagramsOfFourSitesAreFourWrites) {
  settings.strLineEnd = "\r\n";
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
