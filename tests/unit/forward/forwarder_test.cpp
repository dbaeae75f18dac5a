/*
 * Runs a Forwarder with its worker against a publisher kept in memory and a data folder on disk,
 * and checks what reached the publisher, the cursor file and the log. A test appends bytes to a
 * file, with or without a chunk report, starts the forwarder, polls the shared stream state until
 * the expected bytes are stored, then stops it and compares. The worker changes that state while
 * the test looks on, so both go through its mutex. Entries the worker posts are queued, and take
 * effect when the test runs them. The last tests call the cursor file, base name and time
 * functions directly, with no forwarder.
 */
#include "forward/forwarder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/reporting.hpp"
#include "core/run_time_error.hpp"
#include "forward/cursor_file.hpp"
#include "platform/clock.hpp"
#include "support/recording_event_log.hpp"
#include "support/temp_folder.hpp"

namespace pbx::forward {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::RecordingEventLog;
using testing::RecordingUserInterface;
using testing::TempFolder;
using testing::WriteFile;

// A message as the stream saw it, with strings of its own, so that a test can still read it after
// the publish call has returned and the forwarder has moved on.
struct Published {
  std::string subject, msgId, file, received, data;
  std::int32_t site = 0;
  std::uint64_t offset = 0;
  bool end = false;  // an end message, at the file's size
};

// An end message carries its position in `end`, not in `offset`; both land in the one `offset`
// field here. The end of a 30 byte file thus reads as offset 30 with `end` set.
Published Of(const OutgoingMessage& m) {
  return {m.subject,
          m.msgId,
          m.file,
          m.received,
          std::string(m.data),
          m.site,
          m.end ? *m.end : m.offset,
          m.end.has_value()};
}

// The stream as a test sets it up: it stores what it acknowledges, can refuse
// a number of publishes, and says what it holds last.
struct StreamState {
  // Guards what the worker changes while a test polls: the attempts, the stored messages, the
  // refusals left, the subjects asked for, the batches and the ids to drop. It is not recursive,
  // so a test that holds it must not call StoredBytes, Stored or Ends.
  std::mutex mutex;
  // Messages that reached Publish, refused ones included; `stored` has those acknowledged. A
  // message held back by `dropOnce` shows up in neither, only in `batches`.
  std::vector<Published> attempts;
  std::vector<Published> stored;
  // Counts down by one with each refused publish; at 0 the stream acknowledges again. Tests that
  // want an outage without end set it to 1 << 30.
  int refuse = 0;
  // Runs after each refused publish, in the thread that published, before the forwarder learns of
  // the refusal.
  std::function<void()> onRefusal;
  // The answer to LastStored whatever the subject; empty when the stream has no message to go on
  // from.
  std::optional<StoredPosition> last;
  std::vector<std::string> asked;
  std::uint64_t maxData = UINT64_MAX;  // set before the forwarder starts
  // The messages of each batch as handed over, noted before any is acknowledged or dropped.
  std::vector<std::vector<Published>> batches;
  /// Ids the stream leaves unacknowledged once, within a batch.
  std::set<std::string> dropOnce;
};

// The forwarder owns its publisher, so what a test wants to look at lives in a StreamState
// outside. That state is held by reference and must outlive the forwarder.
class FakeStream final : public Publisher {
 public:
  explicit FakeStream(StreamState& state) : state_(state) {}
  bool Connect(std::string&) noexcept override { return true; }
  bool Publish(const OutgoingMessage& m, std::string& failure) noexcept override {
    // Copied under the lock and called after it is released, so that a hook may take the mutex
    // itself or be slow without holding up a polling test.
    std::function<void()> hook;
    {
      std::lock_guard lock(state_.mutex);
      Published p = Of(m);
      state_.attempts.push_back(p);
      if (state_.refuse == 0) {
        state_.stored.push_back(p);
        return true;
      }
      --state_.refuse;
      hook = state_.onRefusal;
    }
    if (hook)
      hook();
    failure = "no answer";
    return false;
  }
  // Read without the mutex, which is why the limit has to be in place before the worker runs.
  std::uint64_t MaxDataBytes() const noexcept override { return state_.maxData; }
  // Passes the messages on to Publish one by one, so `refuse` counts single messages and a batch
  // can be acknowledged in part. The mutex is taken anew for each step because Publish locks it
  // too.
  bool PublishBatch(std::span<const OutgoingMessage> messages, std::vector<bool>& acknowledged,
                    std::string& failure) noexcept override {
    {
      std::lock_guard lock(state_.mutex);
      auto& batch = state_.batches.emplace_back();
      for (const auto& m : messages)
        batch.push_back(Of(m));
    }
    // Sized to the batch first, so that entry i answers for message i and a dropped message keeps
    // its false.
    acknowledged.assign(messages.size(), false);
    bool all = true;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      bool drop = false;
      {
        std::lock_guard lock(state_.mutex);
        // Erasing the id is what makes the drop happen once: the first try finds it and fails, the
        // next one finds nothing and goes through to Publish.
        drop = state_.dropOnce.erase(messages[i].msgId) > 0;
      }
      if (drop) {
        failure = "no answer";
        all = false;
        continue;
      }
      acknowledged[i] = Publish(messages[i], failure);
      all = all && acknowledged[i];
    }
    return all;
  }
  // True says that the question was answered, even when the answer is that nothing is stored.
  bool LastStored(const std::string& subject, std::optional<StoredPosition>& last,
                  std::string&) noexcept override {
    std::lock_guard lock(state_.mutex);
    state_.asked.push_back(subject);
    last = state_.last;
    return true;
  }

 private:
  StreamState& state_;
};

// The system's clocks, with a wall clock that a test may set forward or back
// while the worker reads it.
class SettableWallClock final : public platform::Clock {
 public:
  // This and the seconds since midnight are constants and do not follow `offset`; UnixSeconds
  // alone does.
  platform::LocalDateTime Now() const override { return {2026, 12, 22, 7, 12, 0}; }
  float SecondsSinceMidnight() const override { return 0.0f; }
  double UnixSeconds() const override { return platform::Clock::UnixSeconds() + offset.load(); }

  // Seconds added to the real time: 86400 sets the clock a day on, -3600 an hour back.
  std::atomic<double> offset{0};
};

// Polls every 5 ms. The condition is looked at before the deadline, so one that comes true during
// the last sleep still counts. The condition runs in the test's thread and takes any lock it needs
// itself. The steady clock keeps the limit independent of changes to the system time.
template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The members outlive a forwarder that a test holds in a local variable, so its publisher can
// refer to `stream`, and its posts to `posted`, until it is destroyed.
class ForwarderTest : public ::testing::Test {
 protected:
  ForwarderTest() { std::filesystem::create_directory(data()); }

  std::filesystem::path data() const { return folder.Path() / "data"; }
  // Beside the data folder, not in it, so cursor files never lie among the files to forward.
  std::string cursorPath() const { return (folder.Path() / "pbxcollector.cursors").string(); }

  // Intervals of milliseconds keep retries and folder listings quick enough for polling tests. The
  // 64 byte piece size is small so that a short file without reports already needs several pieces.
  Forwarder::Options Options() const {
    Forwarder::Options options;
    options.dataFolder = data().string() + "/";
    options.cursorPath = cursorPath();
    options.instance = "inst";
    options.pieceBytes = 64;
    options.scanInterval = 20ms;
    options.chunkGrace = 100ms;
    options.maxBackOff = 20ms;
    return options;
  }

  std::unique_ptr<Forwarder> Make(Forwarder::Options options) {
    return std::make_unique<Forwarder>(std::move(options), std::make_unique<FakeStream>(stream),
                                       reporting, clock);
  }
  std::unique_ptr<Forwarder> Make() { return Make(Options()); }

  // A failed ASSERT in a helper leaves the helper, not the test. Callers therefore wrap this in
  // ASSERT_NO_FATAL_FAILURE, or they would go on with a forwarder that did not start.
  void Start(Forwarder& forwarder) {
    ASSERT_TRUE(forwarder.Start([this](std::function<void()> entry) {
      std::lock_guard lock(postedMutex);
      posted.push_back(std::move(entry));
    }));
  }

  // Runs what the worker posted, as the loop would.
  void RunPosted() {
    std::vector<std::function<void()>> taken;
    {
      std::lock_guard lock(postedMutex);
      // Swapping the list out lets the entries run without the lock: the worker can post
      // meanwhile, and an entry may post another. What is added during the run waits for the next
      // call.
      taken.swap(posted);
    }
    for (auto& entry : taken)
      entry();
  }

  void Append(const std::string& name, const std::string& bytes) {
    // The stream is a temporary, closed at the end of the statement, so the bytes have been handed
    // to the system before a caller reports them.
    std::ofstream(data() / name, std::ios::binary | std::ios::app) << bytes;
  }

  // Reports a chunk appended to `name`, as the record writer does.
  void Write(Forwarder& forwarder, std::int32_t site, const std::string& name,
             const std::string& bytes) {
    const auto path = data() / name;
    // Taken before the append, as the chunk starts where the file ended: 0 for a new file, 5 for a
    // chunk that follows "abc\r\n".
    const std::uint64_t offset =
        std::filesystem::exists(path) ? std::filesystem::file_size(path) : 0;
    // The bytes are in the file before the report is made, so the worker can read the whole range
    // as soon as it hears of it.
    Append(name, bytes);
    forwarder.ChunkWritten(
        {site, path.string(), offset, bytes.size(), std::chrono::system_clock::now()});
  }

  // Sums end messages too; the exact totals that tests wait for rely on these carrying no data.
  // Tests wait with ==, so a sum that has gone past the expected one does not match.
  std::uint64_t StoredBytes() {
    std::lock_guard lock(stream.mutex);
    std::uint64_t bytes = 0;
    for (const auto& p : stream.stored)
      bytes += p.data.size();
    return bytes;
  }
  // The data messages stored, in order; the end messages apart.
  std::vector<Published> Stored() {
    // Hands out copies, so that callers can walk the result without holding the mutex.
    std::lock_guard lock(stream.mutex);
    std::vector<Published> data;
    std::copy_if(stream.stored.begin(), stream.stored.end(), std::back_inserter(data),
                 [](const Published& p) { return !p.end; });
    return data;
  }
  std::vector<Published> Ends() {
    std::lock_guard lock(stream.mutex);
    std::vector<Published> ends;
    std::copy_if(stream.stored.begin(), stream.stored.end(), std::back_inserter(ends),
                 [](const Published& p) { return p.end; });
    return ends;
  }

  // Site 1's older file is done (30 bytes); the stream holds the first 40 of
  // its newer one's 60, its last message 20 bytes at 20.
  void TwoFilesTheStreamHoldsFortyBytesOfTheNewer() {
    Append("1_20261222071100AAAAA.dat", std::string(30, 'o'));
    Append("1_20261222071200BBBBB.ip", std::string(60, 'n'));
    // The next message has to start at 20 + 20 = 40, which leaves 60 - 40 = 20 bytes of the newer
    // file to send.
    stream.last = StoredPosition{"1_20261222071200BBBBB", 20, 20};
  }
  // Runs `forwarder` until it has sent the newer file's last 20 bytes: it went
  // on after the stream's last message, and its cursors say both files are
  // done.
  void ExpectItGoesOnAfterTheStreamsLastMessage(Forwarder& forwarder) {
    ASSERT_NO_FATAL_FAILURE(Start(forwarder));
    // Any byte of the older file, or of the newer one's first 40, would push the sum beyond 20.
    ASSERT_TRUE(WaitFor([&] { return StoredBytes() == 20; }));
    // Once the cursors say both files are done, nothing more can go out.
    ASSERT_TRUE(WaitFor([&] {
      // The cursors may be saved later than the stream takes the bytes, so the file is read again
      // on each poll. `contains` comes first because `at` throws for a name that is not there yet.
      const auto cursors = LoadCursors(cursorPath());
      return cursors.contains("1_20261222071100AAAAA") &&
             cursors.contains("1_20261222071200BBBBB") &&
             cursors.at("1_20261222071100AAAAA").bytes == 30 &&
             cursors.at("1_20261222071200BBBBB").bytes == 60;
    }));
    forwarder.Stop();
    const auto stored = Stored();
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored.front().file, "1_20261222071200BBBBB");
    EXPECT_EQ(stored.front().offset, 40u);
    EXPECT_EQ(StoredBytes(), 20u);
    const auto cursors = LoadCursors(cursorPath());
    // The flag set beside the 30 records that the end message went out. The newer file, still the
    // site's latest, is compared by its byte count and has no end message, hence the single entry
    // in Ends().
    EXPECT_EQ(cursors.at("1_20261222071100AAAAA"), (Cursor{30, true}))
        << "the older file's end went once";
    EXPECT_EQ(cursors.at("1_20261222071200BBBBB"), 60u);
    ASSERT_EQ(Ends().size(), 1u);
    EXPECT_EQ(Ends()[0].msgId, "inst/1_20261222071100AAAAA/end");
    EXPECT_EQ(Ends()[0].offset, 30u);
  }

  TempFolder folder;
  SettableWallClock clock;
  StreamState stream;
  RecordingEventLog log;
  RecordingUserInterface ui;
  // Built from `log` and `ui`, so it has to be declared after them: members are initialised in the
  // order of their declaration.
  Reporting reporting{log, ui, ""};
  std::mutex postedMutex;
  std::vector<std::function<void()>> posted;
};

const std::string kFile = "1_20261222071200ABCDE.ip";
// Messages and cursors name a file without its extension, so tests look up kBase in those and
// kFile on disk.
const std::string kBase = "1_20261222071200ABCDE";

TEST_F(ForwarderTest, EachReportedChunkGoesOutAsOneMessageWithItsHeadersAndMovesTheCursor) {
  auto forwarder = Make();
  ASSERT_NO_FATAL_FAILURE(Start(*forwarder));
  Write(*forwarder, 1, kFile, "abc\r\n");
  // Each chunk is awaited before the next is written. The sums 5, 7 and 11 are also the offsets at
  // which the following chunk starts.
  ASSERT_TRUE(WaitFor([&] { return StoredBytes() == 5; }));
  Write(*forwarder, 1, kFile, "de");  // no line end: a chunk is never split
  ASSERT_TRUE(WaitFor([&] { return StoredBytes() == 7; }));
  Write(*forwarder, 1, kFile, "fg\r\n");
  ASSERT_TRUE(WaitFor([&] { return StoredBytes() == 11; }));
  forwarder->Stop();

  const auto stored = Stored();
  ASSERT_EQ(stored.size(), 3u);
  const std::uint64_t offsets[] = {0, 5, 7};
  const char* bytes[] = {"abc\r\n", "de", "fg\r\n"};
  for (std::size_t i = 0; i < stored.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(stored[i].subject, "pbx.inst.1");
    EXPECT_EQ(stored[i].msgId, "inst/" + kBase + "/" + std::to_string(offsets[i]));
    EXPECT_EQ(stored[i].file, kBase);
    EXPECT_EQ(stored[i].site, 1);
    EXPECT_EQ(stored[i].offset, offsets[i]);
    EXPECT_EQ(stored[i].data, bytes[i]);
    // A time to the millisecond in UTC, such as 2025-12-22T07:12:00.123Z, has 24 characters.
    EXPECT_EQ(stored[i].received.size(), 24u) << stored[i].received;
  }
  // 5 + 2 + 4 bytes: the cursor stands after the last acknowledged one.
  EXPECT_EQ(LoadCursors(cursorPath()).at(kBase), 11u);
  EXPECT_FALSE(std::filesystem::exists(cursorPath() + ".tmp"));
}

TEST_F(ForwarderTest, AChunkAboveTheServersLimitGoesOutInPartsThatFollowEachOther) {
  // With 20 bytes to send, a limit of 8 gives parts of 8, 8 and 4 bytes at offsets 0, 8 and 16.
  stream.maxData = 8;
  auto forwarder = Make();
  ASSERT_NO_FATAL_FAILURE(Start(*forwarder));
  Write(*forwarder, 1, kFile, "0123456789abcdefghij");
  ASSERT_TRUE(WaitFor([&] { return StoredBytes() == 20; }));
  forwarder->Stop();
  const auto stored = Stored();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].data, "01234567");
  EXPECT_EQ(stored[1].data, "89abcdef");
  EXPECT_EQ(stored[2].data, "ghij");
  EXPECT_EQ(stored[2].msgId, "inst/" + kBase + "/16");
  // The parts come from one report and so share its receive time.
  EXPECT_EQ(stored[1].received, stored[0].received);
}

TEST_F(ForwarderTest, BytesWithoutReportsGoOutInPiecesCutAfterALineEnd) {
  std::string lines;
  for (int i = 0; i < 10; ++i)
    lines += "record " + std::to_string(1000 + i) + " xxxxxxx\r\n";  // 20 bytes each
  Append("1_20261222071200ABCDE.dat", lines);
  auto forwarder = Make();
  ASSERT_NO_FATAL_FAILURE(Start(*forwarder));
  ASSERT_TRUE(WaitFor([&] { return StoredBytes() == lines.size(); }));
  // A .dat file gets its end message even though the site has no later file; the .ip files in
  // these tests get none while they are the site's latest.
  ASSERT_TRUE(WaitFor([&] { return Ends().size() == 1; })) << "the file is finished";
  forwarder->Stop();
  EXPECT_EQ(Ends()[0].offset, lines.size());

  std::string rebuilt;
  for (const auto& piece : Stored()) {
    EXPECT_EQ(piece.offset, rebuilt.size());
    // 64 is the piece size from Options(). Three whole lines fit into it and a fourth does not, so
    // a cut after a line end comes before the limit is reached.
    EXPECT_LE(piece.data.size(), 64u);
    EXPECT_EQ(piece.data.back(), '\n');
    // Without a report there is no receive time to pass on; the time of the file's last write
    // stands in for it.
    EXPECT_EQ(piece.received,
              Rfc3339(std::chrono::file_clock::to_sys(
                  std::filesystem::last_write_time(data() / "1_20261222071200ABCDE.dat"))));
    rebuilt += piece.data;
  }
  EXPECT_EQ(rebuilt, lines);
  // Stored() leaves out the end message, so the count of pieces does not include it either.
  EXPECT_EQ(forwarder->Totals().pieces, Stored().size());
}

TEST_F(ForwarderTest, AMessageNotAcknowledgedIsSentAgainUnchangedEvenWhenItsFileGrew) {
  // A piece of an unreported file; while the stream does not answer the file
  // grows. The stream may hold the first try: the retry must be that message.
  Append(kFile, "0123456789");
  // Each of the three refusals appends 10 bytes through the hook, so the file ends at 10 + 3 * 10
  // = 40 bytes, the sum awaited below.
  stream.refuse = 3;
  stream.onRefusal = [&] { Append(kFile, "abcdefghij"); };
  auto forwarder = Make();
  ASSERT_NO_FATAL_FAILURE(Start(*forwarder));
  ASSERT_TRUE(WaitFor([&] { return StoredBytes() == 40; }));
  forwarder->Stop();
  // The worker posts its log entries instead of writing them itself; without this call the log
  // would still be empty. After Stop no further ones are expected.
  RunPosted();

  std::lock_guard lock(stream.mutex);
  // Each try of the first message, however many messages went beside it.
  int tries = 0;
  for (const auto& attempt : stream.attempts) {
    if (attempt.offset != 0)
      continue;
    ++tries;
    EXPECT_EQ(attempt.msgId, stream.attempts[0].msgId);
    // The file was longer by the second try, yet the first message keeps its ten bytes. An id that
    // came back with other data would no longer name the same message.
    EXPECT_EQ(attempt.data, "0123456789");
  }
  EXPECT_GE(tries, 2);
  // One entry for the whole outage, not one for each refused try.
  EXPECT_EQ(log.StartingWith("Forwarding to the NATS servers failed: no answer").size(), 1u);
  EXPECT_EQ(log.StartingWith("Forwarding to the NATS servers resumed").size(), 1u);
  // What the last status shows: every refusal a failed round, then connected.
  EXPECT_GE(forwarder->Totals().failures, 2u);
  EXPECT_LE(forwarder->Totals().failures, 3u);
  EXPECT_TRUE(forwarder->Totals().connected);
  EXPECT_EQ(forwarder->Totals().bytes, 40u);
}

TEST_F(ForwarderTest, ASecondOutageWithinTheReportIntervalWritesNoEntries) {
  auto forwarder = Make();
  ASSERT_NO_FATAL_FAILURE(Start(*forwarder));
  for (int outage = 0; outage < 2; ++outage) {
    {
      std::lock_guard lock(stream.mutex);
      // The worker is already running, so the count is set under the mutex. Two refusals make the
      // outage; the third try is acknowledged.
      stream.refuse = 2;
    }
    Write(*forwarder, 1, kFile, "line " + std::to_string(outage) + "\n");
    ASSERT_TRUE(WaitFor([&] { return StoredBytes() == 7u * (outage + 1); }));
  }
  forwarder->Stop();
  RunPosted();
  EXPECT_EQ(log.StartingWith("Forwarding to the NATS servers failed").size(), 1u);
  EXPECT_EQ(log.StartingWith("Forwarding to the NATS servers resumed").size(), 1u);
}

TEST_F(ForwarderTest, ACursorFileBehindTheStreamGoesOnFromTheStreamsLastMessageOfTheSite) {
  // The process ended after the stream had taken up to byte 40 of the newer
  // file, but before the cursors said so; the older file was done by then.
  TwoFilesTheStreamHoldsFortyBytesOfTheNewer();
  // Both cursors are behind: 10 of the older file's 30 bytes and none of the newer one's. Going by
  // them would send 20 + 60 bytes again instead of the 20 that are missing.
  SaveCursors(cursorPath(), {{"1_20261222071100AAAAA", 10}, {"1_20261222071200BBBBB", 0}});
  auto forwarder = Make();
  ASSERT_NO_FATAL_FAILURE(ExpectItGoesOnAfterTheStreamsLastMessage(*forwarder));
  // Asked once and by site, not once for each file: one last message settles both files, since a
  // site's files go out in order.
  EXPECT_EQ(stream.asked, std::vector<std::string>{"pbx.inst.1"});
}

TEST_F(ForwarderTest, ASitesOlderFileIsForwardedWholeBeforeItsNextFile) {
  const std::string older = "1_20261222071100AAAAA.dat";
  Append(older, std::string(200, 'o'));
  auto forwarder = Make();
  ASSERT_NO_FATAL_FAILURE(Start(*forwarder));
  Write(*forwarder, 1, "1_20261222071200BBBBB.ip", "new\n");
  Write(*forwarder, 2, "2_20261222071200CCCCC.ip", "other site\n");
  // 200 bytes of the older file, 4 of "new\n" and 11 of "other site\n".
  ASSERT_TRUE(WaitFor([&] { return StoredBytes() == 215; }));
  forwarder->Stop();

  std::uint64_t olderBytes = 0;
  for (const auto& message : Stored()) {
    // The order holds within a site; site 2 may go out at any point and says nothing about it.
    if (message.site != 1)
      continue;
    if (message.file == "1_20261222071100AAAAA")
      olderBytes += message.data.size();
    else
      EXPECT_EQ(olderBytes, 200u) << "a message of the next file went out first";
  }
}

// A file moved away with none of it acknowledged, reported once however many
// listings follow: forward_ledger_test.cpp (AFileFinishedOrMovedAwayPartWay).

// What the stream acknowledged of a moved file went out: no warning counts it,
// even one that a chunk report still queued when the file went brings back.
TEST_F(ForwarderTest, AMovedFilesWarningsCountOnlyTheBytesTheStreamDidNotAcknowledge) {
  auto forwarder = Make();
  ASSERT_NO_FATAL_FAILURE(Start(*forwarder));
  Write(*forwarder, 1, kFile, std::string(799, 'a') + "\n");
  Write(*forwarder, 1, kFile, std::string(999, 'b') + "\n");
  ASSERT_TRUE(WaitFor([&] { return StoredBytes() == 1800; }));
  {
    std::lock_guard lock(stream.mutex);
    // Far more refusals than the test can use up, so from here on nothing more is stored and the
    // acknowledged part stays at 800 + 1000 = 1800 bytes.
    stream.refuse = 1 << 30;
  }
  Write(*forwarder, 1, kFile, std::string(28199, 'c') + "\n");
  // The first two chunks took one attempt each, so a third attempt shows that the last chunk has
  // been tried and refused before the file is removed.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(stream.mutex);
    return stream.attempts.size() > 2;
  }));
  const std::string moved = "Forwarding: the file " + kBase + " was moved away";
  std::filesystem::remove(data() / kFile);
  ASSERT_TRUE(WaitFor([&] {
    // Run within the poll, because a warning that was posted but not run is not in the log yet.
    RunPosted();
    return !log.StartingWith(moved).empty();
  }));
  // The record writer reports a chunk it wrote just before the file went.
  forwarder->ChunkWritten(
      {1, (data() / kFile).string(), 30000, 500, std::chrono::system_clock::now()});
  ASSERT_TRUE(WaitFor([&] {
    RunPosted();
    return log.StartingWith(moved).size() == 2;
  }));
  forwarder->Stop();
  RunPosted();
  const auto warnings = log.StartingWith(moved);
  ASSERT_EQ(warnings.size(), 2u);
  // 30000 bytes written less 1800 acknowledged leaves 28200. The late chunk ends at 30000 + 500,
  // so the second warning has 30500 - 1800 = 28700.
  EXPECT_NE(warnings[0].message.find("before 28200 of its 30000 bytes"), std::string::npos)
      << warnings[0].message;
  EXPECT_NE(warnings[1].message.find("before 28700 of its 30500 bytes"), std::string::npos)
      << warnings[1].message;
  EXPECT_EQ(StoredBytes(), 1800u);
}

TEST_F(ForwarderTest, ChunksBeyondAFullQueueGoOutAsPiecesAndNothingIsLost) {
  auto options = Options();
  // Of the six reports two find room. The other four chunks are still in the file and are sent
  // from there.
  options.maxQueued = 2;
  auto forwarder = Make(options);
  std::string all;
  for (int i = 0; i < 6; ++i) {
    const std::string line = "chunk " + std::to_string(i) + "\n";
    Write(*forwarder, 1, kFile, line);  // before Start: the queue fills
    all += line;
  }
  ASSERT_NO_FATAL_FAILURE(Start(*forwarder));
  ASSERT_TRUE(WaitFor([&] { return StoredBytes() == all.size(); }));
  forwarder->Stop();
  std::string rebuilt;
  for (const auto& message : Stored()) {
    // Each message must start where the one before it ended, which rules out both a gap and a
    // repeat where queued chunks and pieces meet.
    EXPECT_EQ(message.offset, rebuilt.size());
    rebuilt += message.data;
  }
  EXPECT_EQ(rebuilt, all);
  EXPECT_EQ(forwarder->Totals().droppedReports, 4u);
}

TEST_F(ForwarderTest, SitesGoOutTogetherOneMessageEachAndAnUnacknowledgedOneAloneGoesAgain) {
  // The first message of site 2; the names built below repeat the site's letter five times, 'B'
  // for site 2, to match this id.
  stream.dropOnce = {"inst/2_20261222071200BBBBB/0"};
  auto forwarder = Make();
  std::map<int, std::string> sent;
  for (int chunk = 0; chunk < 3; ++chunk) {
    for (int site = 1; site <= 3; ++site) {
      const std::string name = std::to_string(site) + "_20261222071200" +
                               std::string(5, static_cast<char>('A' + site - 1)) + ".ip";
      const std::string line =
          "site " + std::to_string(site) + " chunk " + std::to_string(chunk) + "\n";
      Write(*forwarder, site, name, line);
      sent[site] += line;
    }
  }
  // Started once all nine chunks are written, so that the first batch can already find every site
  // waiting.
  ASSERT_NO_FATAL_FAILURE(Start(*forwarder));
  const std::uint64_t total = sent[1].size() + sent[2].size() + sent[3].size();
  ASSERT_TRUE(WaitFor([&] { return StoredBytes() == total; }));
  forwarder->Stop();

  std::lock_guard lock(stream.mutex);
  EXPECT_GT(stream.batches.front().size(), 1u) << "sites were not published together";
  for (const auto& batch : stream.batches) {
    std::set<std::int32_t> sites;
    // `insert` reports false for a site that is already in the set, that is, for a second message
    // of one site in the same batch.
    for (const auto& message : batch)
      EXPECT_TRUE(sites.insert(message.site).second) << "two messages of one site in flight";
  }
  std::map<int, std::string> stored;
  for (const auto& message : stream.stored) {
    // Compares with what the stream holds of that site so far. Had site 2's second chunk passed
    // its dropped first one, its offset would not be 0 here.
    EXPECT_EQ(message.offset, stored[message.site].size()) << message.msgId;
    stored[message.site] += message.data;
  }
  EXPECT_EQ(stored, sent);
}

TEST_F(ForwarderTest, TheLagCountsEveryWaitingByteAndTheOldestOnesAge) {
  // Nothing is ever acknowledged, so all that is written stays waiting and the lag can be read at
  // leisure.
  stream.refuse = 1 << 30;
  auto forwarder = Make();
  Append(kFile, "old records\n");  // 12 bytes
  // Reported by hand instead of through Write, which would give the current time; this chunk has
  // to look two minutes old.
  forwarder->ChunkWritten({1, (data() / kFile).string(), 0, 12,
                           std::chrono::system_clock::now() - std::chrono::minutes(2)});
  Append("1_20261222071300FFFFF.ip", std::string(30, 'x'));
  Write(*forwarder, 2, "2_20261222071200EEEEE.ip", "now\n");
  ASSERT_NO_FATAL_FAILURE(Start(*forwarder));
  // 12 reported bytes, 30 in a file without a report and 4 of site 2.
  EXPECT_TRUE(WaitFor([&] { return forwarder->Totals().lagBytes == 46; }))
      << forwarder->Totals().lagBytes;
  // Once the worker has taken the chunk's report, its receive time counts.
  EXPECT_TRUE(WaitFor([&] { return forwarder->Totals().lagSeconds.count() >= 119; }))
      << forwarder->Totals().lagSeconds.count();
  EXPECT_LT(forwarder->Totals().lagSeconds.count(), 200);
  EXPECT_FALSE(forwarder->Totals().connected);
  EXPECT_TRUE(WaitFor([&] { return forwarder->Totals().failures >= 2; }));
  forwarder->Stop();
}

// The lag is the time that passed since the oldest waiting bytes came, for
// a reported chunk (site 1, two minutes old) and for a file without reports
// (site 3, five minutes old): setting the wall clock moves neither.
TEST_F(ForwarderTest, TheLagKeepsToTheTimeThatPassedWhenTheWallClockIsSet) {
  stream.refuse = 1 << 30;
  auto forwarder = Make();
  Append(kFile, "old records\n");
  forwarder->ChunkWritten({1, (data() / kFile).string(), 0, 12,
                           std::chrono::system_clock::now() - std::chrono::minutes(2)});
  const auto unreported = data() / "3_20261222070700ABCDE.ip";
  Append(unreported.filename().string(), "older\n");
  // A file without reports is as old as its last write, so setting that time back makes its bytes
  // five minutes old.
  std::filesystem::last_write_time(
      unreported, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5));
  ASSERT_NO_FATAL_FAILURE(Start(*forwarder));
  // Only site 3's file can bring this about: the reported chunk of site 1 is about 120 seconds
  // old, the file about 300.
  ASSERT_TRUE(WaitFor([&] { return forwarder->Totals().lagSeconds.count() >= 299; }))
      << forwarder->Totals().lagSeconds.count();
  // A lag worked out from the wall clock would jump to about 86700 seconds with the first offset
  // and fall below zero with the second. The bounds of 299 and 400 catch both and leave room for a
  // slow run.
  for (const double offset : {86400.0, -3600.0}) {
    clock.offset = offset;
    // Enough failed rounds that the folder was listed again since.
    const auto failures = forwarder->Totals().failures;
    ASSERT_TRUE(WaitFor([&] { return forwarder->Totals().failures >= failures + 20; }));
    const auto lag = forwarder->Totals().lagSeconds.count();
    EXPECT_GE(lag, 299) << "wall clock set by " << offset << " s";
    EXPECT_LT(lag, 400) << "wall clock set by " << offset << " s";
  }
  EXPECT_EQ(forwarder->Totals().lagBytes, 18u);
  forwarder->Stop();
}

TEST_F(ForwarderTest, ACursorFileThatCannotBeSavedIsAnErrorEntryAndForwardingGoesOn) {
  auto options = Options();
  // The folder does not exist, so the temporary file beside the cursors cannot be created on any
  // try.
  options.cursorPath = (folder.Path() / "missing" / "pbxcollector.cursors").string();
  auto forwarder = Make(options);
  ASSERT_NO_FATAL_FAILURE(Start(*forwarder));
  Write(*forwarder, 1, kFile, "one\n");
  ASSERT_TRUE(WaitFor([&] { return StoredBytes() == 4; }));
  // A second acknowledged chunk moves the cursor again, which shows that forwarding outlives the
  // failed save and gives a reason for another.
  Write(*forwarder, 1, kFile, "two\n");
  ASSERT_TRUE(WaitFor([&] { return StoredBytes() == 8; }));
  forwarder->Stop();
  RunPosted();
  const auto errors = log.StartingWith("Can't create " + options.cursorPath + ".tmp: ");
  ASSERT_EQ(errors.size(), 1u) << "once, however often it is tried";
  // 1 is the type of an error entry; a warning has 2.
  EXPECT_EQ(errors.front().type, 1);
  EXPECT_NE(errors.front().message.find("Procedure: Forward"), std::string::npos)
      << errors.front().message;
}

TEST_F(ForwarderTest, ACursorFileWithABadLineIsSetAsideReportedAndTheSitesGoOnFromTheStream) {
  // The stream took up to byte 40 of the newer file. The spoilt file's good
  // lines say more than that, but a file wrong in one place is trusted in
  // none: the stream decides.
  TwoFilesTheStreamHoldsFortyBytesOfTheNewer();
  const std::string spoilt = "1_20261222071100AAAAA 30\n1_20261222071200BBBBB 60\n1_2 0x10\n";
  WriteFile(cursorPath(), spoilt);
  std::unique_ptr<Forwarder> forwarder;
  // The constructor reads the cursor file, so the warning is in the log before Start and without
  // RunPosted. A bad file must not keep the forwarder from being made.
  ASSERT_NO_THROW(forwarder = Make());
  // The text is compared up to the tag; the name goes on with the time at which the file was set
  // aside, which the test cannot know.
  const auto entries = log.StartingWith("Forwarding cursor file " + cursorPath() +
                                        " line 3 is not '<file> <bytes>' (the byte count is not a "
                                        "whole number): set aside as " +
                                        cursorPath() + ".bad-line-3-");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.front().type, 2) << "a warning";
  EXPECT_NE(entries.front().message.find(
                ". Each site's forwarding goes on after its last message in the stream."),
            std::string::npos)
      << entries.front().message;
  EXPECT_FALSE(std::filesystem::exists(cursorPath()));
  const auto names = testing::FileNames(folder.Path());
  // The data folder lies here as well but is not among the names; the one file left is the spoilt
  // one, its content unchanged.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names.front().rfind("pbxcollector.cursors.bad-line-3-", 0), 0u) << names.front();
  EXPECT_EQ(ReadFile(folder.Path() / names.front()), spoilt);

  ASSERT_NO_FATAL_FAILURE(ExpectItGoesOnAfterTheStreamsLastMessage(*forwarder));
}

TEST(CursorFile, SavedCursorsReadBackWhole) {
  TempFolder folder;
  const std::string path = (folder.Path() / "cursors").string();
  // A cursor at 0 has to be kept like any other, and 1 << 40 does not fit into 32 bits.
  const Cursors cursors = {{"1_20261222071200ABCDE", 0}, {"999_20261222071200FFFFF", 1ull << 40}};
  SaveCursors(path, cursors);
  EXPECT_EQ(LoadCursors(path), cursors);
}

TEST(CursorFile, AFileThatCannotBeTakenSaysWhyNamingItAndTakesNoCursorFromIt) {
  const std::string header = "# pbxcollector forwarding cursors\n";
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    std::string problem;  // after "Forwarding cursor file <path>"; empty: taken
    std::string tag;
    Cursors cursors{};
  } cases[] = {
      // Taken.
      {"no file", [](const auto&) {}, "", ""},
      {"an empty file", [](const auto& p) { WriteFile(p, ""); }, "", ""},
      {"comments and empty lines",
       [&](const auto& p) { WriteFile(p, header + "\n1_a 5\n# 2_b x\n\n2_b 7"); }, "", "",
       Cursors{{"1_a", 5}, {"2_b", 7}}},
      {"a name with spaces", [&](const auto& p) { WriteFile(p, "1_a b 5\n"); }, "", "",
       Cursors{{"1_a b", 5}}},
      // A bad line, by its number.
      {"no byte count", [&](const auto& p) { WriteFile(p, header + "1_a 5\n1_b\n"); },
       " line 3 is not '<file> <bytes>' (no byte count after the file name)", "bad-line-3"},
      {"no name", [&](const auto& p) { WriteFile(p, " 5\n"); },
       " line 1 is not '<file> <bytes>' (no file name before the byte count)", "bad-line-1"},
      {"letters in the count", [&](const auto& p) { WriteFile(p, "1_a 5\n1_b 12x4\n"); },
       " line 2 is not '<file> <bytes>' (the byte count is not a whole number)", "bad-line-2"},
      {"an empty count", [&](const auto& p) { WriteFile(p, "1_a \n"); },
       " line 1 is not '<file> <bytes>' (the byte count is not a whole number)", "bad-line-1"},
      {"a count beyond 64 bits", [&](const auto& p) { WriteFile(p, "1_a 99999999999999999999\n"); },
       " line 1 is not '<file> <bytes>' (the byte count is not a whole number)", "bad-line-1"},
      {"a negative count", [&](const auto& p) { WriteFile(p, "1_a -1\n"); },
       " line 1 is not '<file> <bytes>' (the byte count is not a whole number)", "bad-line-1"},
      {"a CR LF line end", [&](const auto& p) { WriteFile(p, "1_a 5\r\n"); },
       " line 1 is not '<file> <bytes>' (the byte count is not a whole number)", "bad-line-1"},
      {"binary junk", [&](const auto& p) { WriteFile(p, std::string("1_a 5\n\0\x01\xff", 9)); },
       " line 2 is not '<file> <bytes>' (no byte count after the file name)", "bad-line-2"},
      // Not readable as a cursor file at all.
      {"a FIFO", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       " is not a regular file but a FIFO", "unreadable"},
      {"a folder", [](const auto& p) { std::filesystem::create_directory(p); },
       " cannot be read: Is a directory", "unreadable"},
      {"a file over 64 MiB",
       [](const auto& p) {
         WriteFile(p, "");
         // One byte over the limit, 67108864 + 1, set by length alone so that no 64 MiB have to be
         // written. The file has to exist before it can be resized.
         std::filesystem::resize_file(p, (std::uint64_t{64} << 20) + 1);
       },
       " is larger than 64 MiB (67108865 bytes)", "unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const auto path = folder.Path() / "cursors";
    c.make(path);
    // Returns the problem in its result, where LoadCursors throws for the same file. The FIFO has
    // no writer, so a plain blocking open for reading would hang here.
    const CursorFile read = ReadCursorFile(path.string());
    EXPECT_EQ(read.problem,
              c.problem.empty() ? "" : "Forwarding cursor file " + path.string() + c.problem);
    EXPECT_EQ(read.asideTag, c.tag);
    EXPECT_EQ(read.cursors, c.cursors);
    if (!c.problem.empty()) {
      EXPECT_THROW(LoadCursors(path.string()), RunTimeError);
    }
  }
}

TEST(CursorFile, ASetAsideFileGetsANameOfItsOwnAndReplacesNone) {
  TempFolder folder;
  const std::string path = (folder.Path() / "cursors").string();
  std::tm now{};
  // std::tm counts years from 1900 and months from 0, so 11 is December and the stamp in the names
  // becomes 20261222071205.
  now.tm_year = 2026 - 1900;
  now.tm_mon = 11;
  now.tm_mday = 22;
  now.tm_hour = 7;
  now.tm_min = 12;
  now.tm_sec = 5;
  WriteFile(path, "first");
  EXPECT_EQ(SetCursorFileAside(path, "bad-line-3", now), path + ".bad-line-3-20261222071205");
  WriteFile(path, "second");
  // Same tag and same second as before, so the name is taken and a "-2" is added; overwriting
  // would lose "first". The other tag below makes a name that is still free.
  EXPECT_EQ(SetCursorFileAside(path, "bad-line-3", now), path + ".bad-line-3-20261222071205-2");
  WriteFile(path, "third");
  EXPECT_EQ(SetCursorFileAside(path, "unreadable", now), path + ".unreadable-20261222071205");
  EXPECT_EQ(ReadFile(path + ".bad-line-3-20261222071205"), "first");
  EXPECT_EQ(ReadFile(path + ".bad-line-3-20261222071205-2"), "second");
  EXPECT_EQ(ReadFile(path + ".unreadable-20261222071205"), "third");
  // The file is moved, not copied, so the path is free for a new cursor file.
  EXPECT_FALSE(std::filesystem::exists(path));
  // Nothing to set aside: the system's reason, and no name is made.
  EXPECT_THROW(SetCursorFileAside(path, "unreadable", now), RunTimeError);
  // Still the three from above: the failed call left nothing behind.
  EXPECT_EQ(testing::FileNames(folder.Path()).size(), 3u);
}

// The site a name starts with: capture_name_test.cpp (SiteOfName).
TEST(ForwardNames, BaseNameAndTime) {
  // Both the folder and the extension go; the rest is the name that messages and cursors use.
  EXPECT_EQ(BaseName("/srv/pbx/data/12_20140116093015000FF.ip"), "12_20140116093015000FF");
  EXPECT_EQ(
      Rfc3339(std::chrono::system_clock::time_point(std::chrono::milliseconds(1766387520123))),
      "2025-12-22T07:12:00.123Z");
  // The edges of the calendar: the epoch, a leap day, the last millisecond of a year.
  const std::pair<std::int64_t, const char*> more[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {951782400999, "2000-02-29T00:00:00.999Z"},
      {1735689599999, "2024-12-31T23:59:59.999Z"},
  };
  // The milliseconds are written with three digits even when they are zero, which keeps the text
  // at one length. One millisecond after the last case the year would be 2025.
  for (const auto& [ms, text] : more) {
    EXPECT_EQ(Rfc3339(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms))), text);
  }
}

}  // namespace
}  // namespace pbx::forward
