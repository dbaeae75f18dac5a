// The collector ended in the middle of its sites' streams. Killed, it has lost
// nothing it wrote, and its leftovers are finished at the next start. Stopped,
// it finishes every file with every byte it read.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "collector_fixture.hpp"
#include "site_files.hpp"
#include "stream_sender.hpp"
#include "support/call_records.hpp"
#include "support/same_bytes.hpp"
#include "support/site_addresses.hpp"

namespace pbx::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kSites = 4;
// Far more than is sent before the signal: every stream is cut in its middle.
constexpr std::size_t kEndlessBudget = 256u << 20;
// Small enough to be sent to its end and awaited in the files, unlike the endless budget.
constexpr std::size_t kBurst = 1u << 20;
// What each site has in files before the signal.
constexpr std::size_t kBeforeSignal = 512u << 10;

std::size_t BytesInFiles(const ProgramFolder& folder) {
  std::size_t bytes = 0;
  for (const auto& [site, size] : BytesBySite(folder.Data()))
    bytes += size;
  return bytes;
}

// The fewest bytes any one site has in files.
std::size_t FewestBytesOfASite(const ProgramFolder& folder) {
  const auto bySite = BytesBySite(folder.Data());
  // Until all four sites have files the answer is 0, so a wait on it can't be met by three busy
  // sites while the fourth has nothing.
  std::size_t fewest = bySite.size() == kSites ? SIZE_MAX : 0;
  for (const auto& [site, size] : bySite)
    fewest = std::min(fewest, size);
  return fewest;
}

// Copies the contents by name. It has to be taken before a restart, which finishes these files
// under other names.
std::map<std::string, std::string> OpenFiles(const ProgramFolder& folder) {
  std::map<std::string, std::string> open;
  for (const auto& name : OpenFileNames(folder.Data()))
    open[name] = ReadFile(folder.Data() / name);
  return open;
}

struct RotationCase {
  const char* name;
  int fileInterval;
  int maxCount;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const RotationCase& c, std::ostream* os) {
  *os << c.name;
}

// Runs each test with several sites streaming at once under one rotation setting. The senders
// outlive the collector's end, so a test can compare what they sent with what the files hold.
class EndedMidStream : public CollectorFixture, public ::testing::WithParamInterface<RotationCase> {
 protected:
  void StartStreaming(std::size_t budget) {
    // If the collector fails to start, this returns before any sender is made; callers wrap the
    // call in the same macro to stop as well.
    ASSERT_NO_FATAL_FAILURE(Start({.fileInterval = GetParam().fileInterval,
                                   .maxCount = GetParam().maxCount,
                                   .sites = TcpSites(1, kSites)}));
    for (int site = 1; site <= kSites; ++site) {
      senders.push_back(std::make_unique<StreamSender>(site, SiteAddress(site), port));
      senders.back()->Start(budget);
    }
  }
  std::size_t SentBytes() const {
    std::size_t bytes = 0;
    for (const auto& sender : senders)
      bytes += sender->SentBytes();
    return bytes;
  }

  std::vector<std::unique_ptr<StreamSender>> senders;
};

TEST_P(EndedMidStream, AKilledCollectorKeepsAnExactPrefixOfEachStreamAndFinishesItAtTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(StartStreaming(kEndlessBudget));
  ASSERT_TRUE(WaitUntil([&] { return FewestBytesOfASite(folder) >= kBeforeSignal; }, 30s))
      << "only " << FewestBytesOfASite(folder) << " bytes landed for one site\n"
      << Errors(Log());
  // The kill comes while the senders still stream. Waiting for them afterwards fixes what they
  // sent before it is compared.
  Kill();
  for (auto& sender : senders)
    sender->Wait();

  std::map<int, std::string> kept;
  for (const auto& sender : senders) {
    const int site = sender->Site();
    const std::string expected = Cleaned(sender->Sent());
    const WritingOrder order = JoinInWritingOrder(SiteFiles(folder.Data(), site), expected);
    EXPECT_TRUE(order.found) << "site " << site << ": no order of its files fits its stream";
    // A prefix is all that can be asked: bytes sent but not yet read or written at the kill are
    // lost. A hole or a changed byte still fails.
    EXPECT_TRUE(IsPrefixOf(order.joined, expected)) << "site " << site;
    kept[site] = order.joined;
  }
  const auto leftovers = OpenFiles(folder);
  EXPECT_FALSE(leftovers.empty()) << "a killed collector leaves its open files as .ip";

  ASSERT_NO_FATAL_FAILURE(Restart());
  // Checked without a wait, so the leftovers must be finished by the time the collector counts as
  // started.
  EXPECT_TRUE(OpenFileNames(folder.Data()).empty()) << "leftovers still open after the start";
  for (const auto& [name, contents] : leftovers) {
    // Drops the three characters of ".ip", so "x.ip" is looked for as "x.dat".
    const auto finished = folder.Data() / (name.substr(0, name.size() - 3) + ".dat");
    if (contents.empty()) {
      EXPECT_FALSE(std::filesystem::exists(finished)) << name << " was empty";
    } else {
      ASSERT_TRUE(std::filesystem::exists(finished)) << name << " was not finished";
      EXPECT_TRUE(SameBytes(contents, ReadFile(finished))) << name;
    }
  }
  // No sender runs any more, so the joined files must give exactly the stream kept before the
  // restart.
  for (const auto& [site, stream] : kept)
    EXPECT_TRUE(SameBytes(stream, SiteStream(site, stream))) << "site " << site;
  // Taken before the stop, so that the figure counts no entries logged while stopping.
  const std::string log = Log();
  EXPECT_EQ(Terminate(), 0) << Errors(log);

  std::size_t inFiles = 0;
  for (const auto& [site, stream] : kept)
    inFiles += stream.size();
  // The casts are needed because a braced list doesn't allow the narrowing from size_t to double.
  Figures("killed mid-stream", {{"bytes_sent", double(SentBytes())},
                                {"bytes_in_files", double(inFiles)},
                                {"leftover_ip_files", double(leftovers.size())},
                                {"entries_logged_at_restart", double(EntryCount(log))}});
}

TEST_P(EndedMidStream, AStoppedCollectorFinishesEveryFileWithEveryByteItRead) {
  // Bursts of a known size first: once they end, all of them must be in files.
  ASSERT_NO_FATAL_FAILURE(StartStreaming(kBurst));
  std::map<int, std::string> burst;
  for (auto& sender : senders) {
    sender->Wait();
    // A sender cut off early would have sent less than its burst, and the wait below would then
    // prove too little.
    ASSERT_FALSE(sender->PeerWentAway()) << "site " << sender->Site() << "\n" << Errors(Log());
    burst[sender->Site()] = Cleaned(sender->Sent());
  }
  for (const auto& [site, expected] : burst) {
    ASSERT_TRUE(WaitForSite(site, expected, 30s))
        << "site " << site << ": " << SameBytes(expected, SiteStream(site, expected));
  }
  // The baseline for the second round: the stop comes only after 4 times 512 KiB, or 2 MiB, more
  // has landed in all, however the sites share it.
  const std::size_t landed = BytesInFiles(folder);

  // The same senders go on, and the final check needs Sent() to cover both rounds, since the files
  // hold the burst too.
  for (auto& sender : senders)
    sender->Start(kEndlessBudget);
  ASSERT_TRUE(
      WaitUntil([&] { return BytesInFiles(folder) >= landed + kSites * kBeforeSignal; }, 30s))
      << Errors(Log());
  // Stops the collector with the streams still running; the senders are awaited only afterwards.
  EXPECT_EQ(Terminate(), 0) << Errors(Log());
  for (auto& sender : senders)
    sender->Wait();

  EXPECT_TRUE(OpenFileNames(folder.Data()).empty()) << "an orderly stop leaves no .ip file";
  std::size_t inFiles = 0;
  for (const auto& sender : senders) {
    const int site = sender->Site();
    const std::string expected = Cleaned(sender->Sent());
    const WritingOrder order = JoinInWritingOrder(SiteFiles(folder.Data(), site), expected);
    EXPECT_TRUE(order.found) << "site " << site << ": no order of its files fits its stream";
    EXPECT_TRUE(IsPrefixOf(order.joined, expected)) << "site " << site;
    // An empty stream would pass as a prefix, so this also demands the burst, which was seen in
    // the files before the stop.
    EXPECT_GE(order.joined.size(), burst[site].size()) << "site " << site;
    inFiles += order.joined.size();
  }
  Figures("stopped mid-stream", {{"bytes_sent", double(SentBytes())},
                                 {"bytes_in_files", double(inFiles)},
                                 {"entries_logged", double(EntryCount(Log()))}});
}

// Runs both tests without rotation and with an interval of 1 and a count of 50, where each stream
// is spread over many files. The names become part of the test names, so they may hold only
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Rotation, EndedMidStream,
                         ::testing::Values(RotationCase{"Off", 0, 0},
                                           RotationCase{"EverySecondAnd50Chunks", 1, 50}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pbx::testing
