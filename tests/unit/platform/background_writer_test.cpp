#include "platform/posix/background_writer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pbx::platform::posix {
namespace {

using namespace std::chrono_literals;
using Outcome = BackgroundWriter::Outcome;

// A destination that writes nothing while it is held, and keeps what it took.
// Shared with the writes, which may outlive a test's writer.
struct Destination {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool refuses = false;
  // Writes let through while held.
  int released = 0;
  int writing = 0;
  std::vector<std::string> taken;

  void Hold(bool hold) {
    std::lock_guard lock(mutex);
    held = hold;
    changed.notify_all();
  }
  // Lets one more write through while held, and waits (bounded) until the
  // next one is under way.
  bool ReleaseOne() {
    std::unique_lock lock(mutex);
    const std::size_t before = taken.size();
    ++released;
    changed.notify_all();
    return changed.wait_for(lock, 5s, [&] { return taken.size() > before && writing > 0; });
  }
  void Refuse(bool refuse) {
    std::lock_guard lock(mutex);
    refuses = refuse;
  }
  // Waits (bounded) until a write is under way.
  bool WaitForWriting() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return writing > 0; });
  }
  std::vector<std::string> Taken() {
    std::lock_guard lock(mutex);
    return taken;
  }
};

BackgroundWriter::Write WriteTo(std::shared_ptr<Destination> to, std::string text) {
  return [to, text] {
    std::unique_lock lock(to->mutex);
    ++to->writing;
    to->changed.notify_all();
    to->changed.wait(lock, [&] { return !to->held || to->released > 0; });
    if (to->held)
      --to->released;
    --to->writing;
    if (to->refuses)
      return false;
    to->taken.push_back(text);
    to->changed.notify_all();
    return true;
  };
}

BackgroundWriter::DropReport ReportTo(std::shared_ptr<Destination> to) {
  return [to](std::uint64_t dropped) { return WriteTo(to, "dropped " + std::to_string(dropped)); };
}

struct Writer : ::testing::Test {
  std::shared_ptr<Destination> to = std::make_shared<Destination>();

  // Pushes an entry of `bytes` named `text`.
  static bool Push(BackgroundWriter& writer, const std::shared_ptr<Destination>& to,
                   const std::string& text, std::size_t bytes = 10) {
    return writer.Push(WriteTo(to, text), bytes);
  }
};

TEST_F(Writer, KeepsTheOrderAndCountsTheDroppedEntriesWhereTheyWereLost) {
  BackgroundWriter writer(ReportTo(to), 100);
  to->Hold(true);
  ASSERT_TRUE(Push(writer, to, "first"));
  ASSERT_TRUE(to->WaitForWriting());
  // The entry being written counts: nine more of ten bytes fill the hundred.
  for (int i = 1; i <= 9; ++i)
    EXPECT_TRUE(Push(writer, to, "queued " + std::to_string(i))) << i;
  for (int i = 1; i <= 6; ++i)
    EXPECT_FALSE(Push(writer, to, "lost " + std::to_string(i))) << i;
  EXPECT_EQ(writer.Dropped(), 6u);
  EXPECT_EQ(writer.WaitForLatest(0ms), Outcome::kPending) << "the latest entry was dropped";
  EXPECT_TRUE(to->Taken().empty());

  // One entry written makes room for one more, which is written after the
  // report of the losses before it.
  ASSERT_TRUE(to->ReleaseOne());
  ASSERT_TRUE(Push(writer, to, "after"));
  EXPECT_FALSE(Push(writer, to, "lost again"));
  to->Hold(false);
  ASSERT_EQ(writer.WaitForLatest(5s), Outcome::kPending) << "the latest entry was dropped";
  std::vector<std::string> expected{"first"};
  for (int i = 1; i <= 9; ++i)
    expected.push_back("queued " + std::to_string(i));
  expected.push_back("dropped 6");
  expected.push_back("after");
  expected.push_back("dropped 1");
  for (int i = 0; i < 250 && to->Taken().size() < expected.size(); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(to->Taken(), expected);
  EXPECT_EQ(writer.Dropped(), 7u);
}

TEST_F(Writer, ReportsTheDropsOnceTheDestinationTakesTextAgainEvenWithNoLaterEntry) {
  BackgroundWriter writer(ReportTo(to), 10);
  to->Hold(true);
  ASSERT_TRUE(Push(writer, to, "first"));
  ASSERT_TRUE(to->WaitForWriting());
  EXPECT_FALSE(Push(writer, to, "lost"));
  to->Hold(false);
  // Bounded wait for the report that no later entry carries.
  for (int i = 0; i < 250 && to->Taken().size() < 2; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(to->Taken(), (std::vector<std::string>{"first", "dropped 1"}));
}

TEST_F(Writer, AnEntryLargerThanTheBoundStillGoesIntoAnEmptyQueue) {
  BackgroundWriter writer(ReportTo(to), 10);
  EXPECT_TRUE(Push(writer, to, "large", 1000));
  EXPECT_EQ(writer.WaitForLatest(5s), Outcome::kWritten);
  EXPECT_EQ(to->Taken(), std::vector<std::string>{"large"});
  EXPECT_EQ(writer.Dropped(), 0u);
}

TEST_F(Writer, TellsWhetherTheLatestEntryWasTakenRefusedOrIsStillPending) {
  BackgroundWriter writer(ReportTo(to));
  EXPECT_EQ(writer.WaitForLatest(0ms), Outcome::kWritten) << "nothing queued is nothing pending";
  ASSERT_TRUE(Push(writer, to, "taken"));
  EXPECT_EQ(writer.WaitForLatest(5s), Outcome::kWritten);

  to->Refuse(true);
  ASSERT_TRUE(Push(writer, to, "refused"));
  EXPECT_EQ(writer.WaitForLatest(5s), Outcome::kRefused);

  to->Refuse(false);
  to->Hold(true);
  ASSERT_TRUE(Push(writer, to, "held"));
  EXPECT_EQ(writer.WaitForLatest(50ms), Outcome::kPending);
  to->Hold(false);
  EXPECT_EQ(writer.WaitForLatest(5s), Outcome::kWritten);
}

TEST_F(Writer, GoingAwayWaitsForTheQueueButNotForADestinationThatNeverTakesIt) {
  {
    BackgroundWriter writer(ReportTo(to), BackgroundWriter::kDefaultBound, 5s);
    for (int i = 0; i < 100; ++i)
      ASSERT_TRUE(Push(writer, to, std::to_string(i)));
  }
  EXPECT_EQ(to->Taken().size(), 100u) << "a destination that takes text gets the whole queue";

  auto held = std::make_shared<Destination>();
  held->Hold(true);
  auto gone = std::async(std::launch::async, [held] {
    BackgroundWriter writer(ReportTo(held), BackgroundWriter::kDefaultBound, 50ms);
    Push(writer, held, "never taken");
    Push(writer, held, "never written");
  });
  EXPECT_EQ(gone.wait_for(10s), std::future_status::ready)
      << "the writer waits for its thread only as long as it was told";
  // The thread left behind ends once its destination takes the text.
  held->Hold(false);
}

}  // namespace
}  // namespace pbx::platform::posix
