// The file finisher with its worker running: closed files are flushed and
// closed off the loop, finished only once that is through, every outcome is
// handled on the loop, and the shutdown waits for all of it.
#include "capture/file_finisher.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "capture/rotation.hpp"
#include "capture_fixture.hpp"
#include "health/site_health.hpp"
#include "support/run_until.hpp"

namespace pbx::testing {
namespace {

using namespace std::chrono_literals;

// Holds every close made on another thread than the test's until Open().
class Gate {
 public:
  // The flag is set under the mutex so that a waiter cannot miss it between its check and its
  // sleep. The gate never shuts again: later calls to Pass go straight through.
  void Open() {
    {
      const std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  // Closes on the test's own thread are let through, because that thread is the one that opens the
  // gate and would wait for itself.
  void Pass(std::thread::id caller) {
    if (caller == test_)
      return;
    std::unique_lock lock(mutex_);
    // The predicate covers a gate opened before the caller arrives as well as spurious wake-ups.
    opened_.wait(lock, [this] { return open_; });
  }

 private:
  // Taken when the gate is constructed, so the fixture must be built on the thread that runs the
  // test body.
  const std::thread::id test_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// The capture fixture with the finisher's worker started and its closes held at the gate. What the
// worker posts runs only when the test runs io, so a test can look at the folder and the log
// before the flush, after it, and after the handlers.
class FileFinisherTest : public CaptureTest {
 protected:
  FileFinisherTest() {
    // Set before the worker starts, since the worker reads this hook on its own thread without a
    // lock.
    fso.onClose = [this](std::string_view) { gate.Pass(std::this_thread::get_id()); };
    const bool started = files.Finisher().Start([this](std::function<void()> f) {
      // The release pairs with the acquire loads in TheWorkerWritesNoEntryItself, so that what the
      // worker did before posting is visible there.
      posts.fetch_add(1, std::memory_order_release);
      asio::post(io, std::move(f));
    });
    EXPECT_TRUE(started);
  }
  ~FileFinisherTest() override {
    // The gate must open first: Stop waits for the files in flight, and a worker held at the gate
    // would never finish them. Both steps come before the members gate and io are destroyed.
    gate.Open();
    files.Finisher().Stop();
  }

  // Runs the loop until no file is in flight, for at most 10 s.
  void RunLoopUntilFinished() {
    testing::RunUntil(
        io, [&] { return files.Finisher().InFlightCount() == 0; }, 10s);
    ASSERT_EQ(files.Finisher().InFlightCount(), 0u) << "the worker did not finish in 10 s";
    // A context that ran out of work stays stopped, and poll would return at once; the restart
    // lets handlers that are still queued run.
    io.restart();
    io.poll();
  }

  asio::io_context io;
  Gate gate;
  // Handlers the worker has posted to the loop.
  std::atomic<int> posts{0};
};

TEST_F(FileFinisherTest, ARotationFinishesAFileOnlyOnceItIsFlushedAndOnTheLoop) {
  sites.maxSite = 3;
  ASSERT_TRUE(files.CreateOutputFile(1));
  ASSERT_TRUE(files.CreateOutputFile(2));
  ASSERT_TRUE(files.CreateOutputFile(3));
  files.Write(1, "one");
  files.Write(3, "three");

  finaliser.Rotate();
  EXPECT_FALSE(files.IsOpen(1));
  EXPECT_EQ(files.Finisher().InFlightCount(), 3u);
  // The worker is held before the flush: no finished name may show yet.
  EXPECT_EQ(Files(), (std::vector<std::string>{"1.ip:one", "2.ip:", "3.ip:three"}));
  // Running the loop changes nothing yet: the worker is held in its first close and has no outcome
  // to hand back.
  io.poll();
  EXPECT_EQ(Files(), (std::vector<std::string>{"1.ip:one", "2.ip:", "3.ip:three"}));

  gate.Open();
  RunLoopUntilFinished();
  // Site 2 wrote nothing, so its empty file is deleted instead of renamed. That makes the three
  // finishing calls checked below: two renames and one deletion.
  EXPECT_EQ(Files(), (std::vector<std::string>{"1.dat:one", "3.dat:three"}));
  EXPECT_EQ(fso.closed.size(), 3u);
  EXPECT_EQ(fso.finishingThreads, std::vector<std::thread::id>(3, std::this_thread::get_id()))
      << "files are renamed and deleted on the loop";
  files.Finisher().Drain();
  EXPECT_GE(fso.folderSyncs, 1) << "the renames are made durable";
  EXPECT_TRUE(log.entries.empty());
}

TEST_F(FileFinisherTest, AClosedFileWaitsForTheNextPassAsBefore) {
  ASSERT_TRUE(files.CreateOutputFile(4));
  files.Write(4, "data");
  files.CloseSiteFile(4);
  gate.Open();
  RunLoopUntilFinished();
  // The flush alone does not finish a file closed outside a rotation: it keeps its .ip name until
  // RenameFiles runs.
  EXPECT_EQ(Files(), std::vector<std::string>{"4.ip:data"});
  finaliser.RenameFiles();
  EXPECT_EQ(Files(), std::vector<std::string>{"4.dat:data"});
}

TEST_F(FileFinisherTest, AFailedCloseIsReportedOnTheLoopUnderTheLabelOfTheClose) {
  sites.maxSite = 2;
  ASSERT_TRUE(files.CreateOutputFile(1));
  ASSERT_TRUE(files.CreateOutputFile(2));
  const std::vector<std::string> names = Names();
  ASSERT_EQ(names.size(), 2u);
  fso.failClose = [](std::string_view) { return true; };

  // Site 2 is closed first, so its failure leads the log although its name, names[1], sorts
  // second. The loop is not run in this test, so the entries appear through Drain.
  files.CloseSiteFile(2, "Socket Close");
  files.CloseAllFiles();
  gate.Open();
  files.Finisher().Drain();
  // Drained, but the loop has not run its handlers: the worker wrote nothing.
  EXPECT_EQ(
      log.entries,
      (std::vector<LoggedEntry>{
          ErrorEntry(FaultyFileSystem::InjectedFailure("close", names[1]), "Socket Close"),
          ErrorEntry(FaultyFileSystem::InjectedFailure("close", names[0]), "CloseAllFiles")}));
}

TEST_F(FileFinisherTest, FilesHandedOverWhileTheDiskIsBusyAreFlushedTogether) {
  sites.maxSite = 5;
  for (std::int32_t site = 1; site <= 5; ++site)
    ASSERT_TRUE(files.CreateOutputFile(site));
  const std::vector<std::string> names = Names();
  ASSERT_EQ(names.size(), 5u);
  // The names sort by site here, so names[2] belongs to site 3, the one closed under "Socket
  // Close" below.
  fso.failClose = [&](std::string_view name) { return name == names[2]; };

  // The worker holds at the first close it makes, with the rest queued behind.
  for (std::int32_t site = 1; site <= 5; ++site)
    files.CloseSiteFile(site, site == 3 ? "Socket Close" : "CloseAllFiles");
  gate.Open();
  files.Finisher().Drain();

  // How the five files are split depends on when the worker wakes: 1 and then 4, or 2 and then 3,
  // for example. Only the sum is fixed, and that some call took more than one.
  std::size_t total = 0;
  for (const std::size_t taken : fso.closedTogether)
    total += taken;
  EXPECT_EQ(total, 5u);
  EXPECT_GT(*std::max_element(fso.closedTogether.begin(), fso.closedTogether.end()), 1u)
      << "no two files shared a flush";
  // Sorted because the order of the closes is not what is tested. The failing file is in the list
  // too, as its real close comes before the injected failure.
  std::vector<std::string> closed = fso.closed;
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(closed, names);
  EXPECT_EQ(log.entries,
            (std::vector<LoggedEntry>{
                ErrorEntry(FaultyFileSystem::InjectedFailure("close", names[2]), "Socket Close")}))
      << "only the failing file is reported, under the label of its own close";
  EXPECT_EQ(files.Finisher().InFlightCount(), 0u);
}

TEST_F(FileFinisherTest, TheWorkerWritesNoEntryItself) {
  ASSERT_TRUE(files.CreateOutputFile(1));
  fso.failClose = [](std::string_view) { return true; };
  files.CloseSiteFile(1, "Socket Close");
  gate.Open();
  // The worker posts once the file is closed: whatever it wrote itself is
  // in the log by then.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  // The time limit keeps a worker that never posts from hanging the test; the assertion after the
  // loop then fails instead.
  while (posts.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(1ms);
  ASSERT_GT(posts.load(std::memory_order_acquire), 0);
  EXPECT_TRUE(log.entries.empty()) << "reported before the loop ran";
  RunLoopUntilFinished();
  EXPECT_EQ(log.entries.size(), 1u);
}

TEST_F(FileFinisherTest, AFileOpenedWhileTheLastIsInFlightTakesTheNextName) {
  ASSERT_TRUE(files.CreateOutputFile(1));
  files.Write(1, "first");
  finaliser.Rotate();  // held in the worker
  ASSERT_TRUE(files.CreateOutputFile(1));
  files.Write(1, "second");
  // Same site and same second: the first file still holds suffix 00000 while it is in flight, so
  // the second takes 00001.
  EXPECT_EQ(Names(),
            (std::vector<std::string>{"1_2014011609301500000.ip", "1_2014011609301500001.ip"}));
  gate.Open();
  RunLoopUntilFinished();
  // This close is not a rotation, so the second file ends as .ip beside the first one's .dat.
  files.CloseAllFiles();
  RunLoopUntilFinished();
  EXPECT_EQ(Files(), (std::vector<std::string>{"1.dat:first", "1.ip:second"}));
}

// What the health watch hears of finished files.
class FinishedFiles final : public SiteHealth {
 public:
  void FileFinished(std::string_view name) noexcept override { finished.emplace_back(name); }
  void FinishedFilesWaiting(std::size_t count) noexcept override { waiting.push_back(count); }
  std::vector<std::string> finished;
  std::vector<std::size_t> waiting;
};

// A file is finished when its rename comes back to the loop, after its flush:
// the watch hears of it then, and the count of waiting files grows with it.
TEST_F(FileFinisherTest, TheHealthWatchHearsOfAFinishedFileOnlyOnceItIsRenamed) {
  FinishedFiles health;
  // The fixture's finaliser is built without a watch, so the test makes its own Rotation over the
  // same file table. The watch is declared first and so outlives it.
  Rotation watched{fso, reporting, files, dataFolder, health};
  sites.maxSite = 2;
  // A finished file that is already there counts as waiting: the count is 1 after the rotation,
  // and 3 once the two new files are renamed.
  WriteFile(InData("7_20140116093000000AA.dat"), "picked up later");
  ASSERT_TRUE(files.CreateOutputFile(1));
  ASSERT_TRUE(files.CreateOutputFile(2));
  files.Write(1, "one");
  files.Write(2, "two");
  watched.Rotate();
  EXPECT_TRUE(health.finished.empty()) << "held before the flush";
  EXPECT_EQ(health.waiting, std::vector<std::size_t>{1});

  gate.Open();
  RunLoopUntilFinished();
  std::sort(health.finished.begin(), health.finished.end());
  ASSERT_EQ(health.finished.size(), 2u);
  EXPECT_EQ(health.finished[0].substr(0, 2), "1_");
  EXPECT_EQ(health.finished[1].substr(0, 2), "2_");
  EXPECT_TRUE(health.finished[0].ends_with(".dat")) << health.finished[0];
  ASSERT_FALSE(health.waiting.empty());
  EXPECT_EQ(health.waiting.back(), 3u);
  EXPECT_EQ(Files(), (std::vector<std::string>{"1.dat:one", "2.dat:two", "7.dat:picked up later"}));
}

TEST_F(FileFinisherTest, AnExistingFinishedNameIsReportedOnceTheFileIsFlushed) {
  ASSERT_TRUE(files.CreateOutputFile(1));
  files.Write(1, "new");
  // Written after the .ip file is open, so the clash is met at the rename and not when the name is
  // chosen.
  WriteFile(InData("1_2014011609301500000.dat"), "old");
  finaliser.Rotate();
  EXPECT_TRUE(log.entries.empty()) << "not tried before the flush";
  gate.Open();
  RunLoopUntilFinished();
  const std::string from = dataFolder + "1_2014011609301500000.ip";
  EXPECT_EQ(log.entries,
            std::vector<LoggedEntry>{ErrorEntry("rename " + from + " to " + dataFolder +
                                                    "1_2014011609301500000.dat" + ": File exists",
                                                "RenameFiles")});
  // The refused rename leaves the new data under its .ip name.
  EXPECT_EQ(ReadFile(InData("1_2014011609301500000.ip")), "new");
}

TEST_F(FileFinisherTest, TheShutdownWaitsForEveryFileToBeFlushedAndFinished) {
  sites.maxSite = 200;
  for (std::int32_t site = 1; site <= 200; ++site) {
    ASSERT_TRUE(files.CreateOutputFile(site));
    files.Write(site, std::string("s").append(std::to_string(site)));
  }
  finaliser.Rotate();
  gate.Open();
  // The renames must therefore happen within Stop itself: the files of all 200 sites have to be
  // .dat when it returns.
  files.Finisher().Stop();  // the loop never runs
  const std::vector<std::string> described = Files();
  ASSERT_EQ(described.size(), 200u);
  // Site 17, for example, reads "17.dat:s17"; a file left open would show ".ip:" and fail here.
  for (const std::string& file : described)
    EXPECT_TRUE(file.find(".dat:s") != std::string::npos) << file;
  EXPECT_EQ(fso.closed.size(), 200u);
  EXPECT_GE(fso.folderSyncs, 1);
  EXPECT_TRUE(log.entries.empty());
}

TEST_F(FileFinisherTest, AFullQueueIsReportedOnceAndTheFilesAreFlushedHere) {
  constexpr std::size_t kOver = 3;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Each file in flight keeps its descriptor open while the worker is held, so kMaxInFlight are
  // needed at once, with 200 to spare for the rest of the process.
  if (limit.rlim_cur < FileFinisher::kMaxInFlight + 200)
    GTEST_SKIP() << "needs more than " << FileFinisher::kMaxInFlight + 200 << " descriptors";
  // One site is enough: each turn closes its file before the next is made, and the suffix rises
  // from 00000, so the names differ.
  for (std::size_t file = 0; file < FileFinisher::kMaxInFlight + kOver; ++file) {
    ASSERT_TRUE(files.CreateOutputFile(1));
    files.Write(1, "x");
    files.CloseSiteFile(1, "Socket Close");
  }
  // The worker is held, so nothing leaves the queue and it stops at the limit. The 3 files beyond
  // it are closed on this thread, which the gate lets pass.
  EXPECT_EQ(files.Finisher().InFlightCount(), FileFinisher::kMaxInFlight);
  EXPECT_EQ(fso.closed.size(), kOver) << "flushed on the loop, since the worker is held";
  EXPECT_EQ(log.entries.size(), 1u);
  EXPECT_EQ(log.StartingWith("More than 1024 closed files wait").size(), 1u)
      << ::testing::PrintToString(log.messages());
  gate.Open();
  RunLoopUntilFinished();
  EXPECT_EQ(fso.closed.size(), FileFinisher::kMaxInFlight + kOver);
  EXPECT_EQ(Names().size(), FileFinisher::kMaxInFlight + kOver) << "nothing lost";
}

}  // namespace
}  // namespace pbx::testing
