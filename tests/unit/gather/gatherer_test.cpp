// The gatherer's worker against a scripted stream: whatever order and
// repetition the messages come in, and whatever the disk refuses on the
// way, every file is built whole, each message is acknowledged only once its
// bytes are in the file, and a full disk hands the messages back to come
// again.
#include "gather/gatherer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "core/reporting.hpp"
#include "support/recording_event_log.hpp"
#include "support/temp_folder.hpp"
#include "tmpfs_mount.hpp"

namespace pbx::gather {
namespace {

using namespace std::chrono_literals;
using testing::TempFolder;

// Polls `done` until it holds, for `limit` at most.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A stream of messages delivered in a set order, each again whenever it is
// handed back; every acknowledgement is checked against the files: a run of
// bytes must be in its file, an end in the finished file or the state file.
class ScriptedStream final : public GatherSource {
 public:
  ScriptedStream(std::vector<GatheredMessage> messages, std::vector<std::size_t> order,
                 std::string folder)
      : messages_(std::move(messages)), folder_(std::move(folder)) {
    for (const std::size_t index : order)
      queue_.push_back(index);
  }

  bool Connect(std::string&) noexcept override { return true; }
  bool Fetch(std::size_t most, std::chrono::milliseconds wait,
             std::vector<GatheredMessage>& messages, std::string&) noexcept override {
    std::unique_lock lock(mutex_);
    if (queue_.empty()) {
      lock.unlock();
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(wait, 5ms));
      return true;
    }
    // A few at a time, so that batches follow each other while one flushes.
    for (std::size_t taken = 0; taken < std::min<std::size_t>(most, 7) && !queue_.empty();
         ++taken) {
      const std::size_t index = queue_.front();
      queue_.pop_front();
      GatheredMessage message = messages_[index];
      message.token = nextToken_++;
      tokens_[message.token] = index;
      messages.push_back(std::move(message));
    }
    return true;
  }
  void Ack(std::uint64_t token) noexcept override {
    std::lock_guard lock(mutex_);
    const std::size_t index = tokens_.at(token);
    const GatheredMessage& message = messages_[index];
    const std::string key = message.instance + "/" + message.base;
    const std::string ip = ReadOrEmpty(folder_ + key + ".ip");
    const std::string bytes = ip.empty() ? ReadOrEmpty(folder_ + key + ".dat") : ip;
    // An end is kept by the finished file, or by the state file until then.
    const bool inFile =
        message.end
            ? bytes.size() == *message.end ||
                  ReadOrEmpty(folder_ + "gather.state")
                          .find(key + " " + std::to_string(*message.end) + " ") != std::string::npos
            : bytes.size() >= message.offset + message.data.size() &&
                  bytes.compare(message.offset, message.data.size(), message.data) == 0;
    if (!inFile)
      early_.push_back(index);
    acked_.insert(index);
  }
  void Nak(std::uint64_t token) noexcept override {
    std::lock_guard lock(mutex_);
    queue_.push_back(tokens_.at(token));
    ++naks_;
  }
  void InProgress(std::uint64_t) noexcept override {}
  std::uint64_t Pending() const noexcept override { return 0; }

  bool AllAcked() {
    std::lock_guard lock(mutex_);
    return acked_.size() == messages_.size();
  }
  std::vector<std::size_t> Early() {
    std::lock_guard lock(mutex_);
    return early_;
  }
  std::size_t Naks() {
    std::lock_guard lock(mutex_);
    return naks_;
  }

 private:
  static std::string ReadOrEmpty(const std::string& path) {
    return std::filesystem::exists(path) ? testing::ReadFile(path) : std::string();
  }

  std::vector<GatheredMessage> messages_;
  std::string folder_;
  std::mutex mutex_;
  std::deque<std::size_t> queue_;
  std::map<std::uint64_t, std::size_t> tokens_;
  std::uint64_t nextToken_ = 1;
  std::set<std::size_t> acked_;
  std::vector<std::size_t> early_;  // acknowledged before their bytes were in the file
  std::size_t naks_ = 0;
};

// `files` files of instance "a", each `chunks` messages of `chunk` bytes and
// its end message; their contents by key.
struct Branch {
  std::vector<GatheredMessage> messages;
  std::map<std::string, std::string> files;
};
Branch MakeBranch(int files, int chunks, std::size_t chunk) {
  Branch branch;
  for (int f = 0; f < files; ++f) {
    const std::string base = std::to_string(f + 1) + "_20261222071200AAAAA";
    std::string& bytes = branch.files["a/" + base];
    for (int c = 0; c < chunks; ++c) {
      const std::string data(chunk, static_cast<char>('a' + (f + c) % 26));
      branch.messages.push_back({"a", base, bytes.size(), data, std::nullopt, 0, 0, std::nullopt});
      bytes += data;
    }
    branch.messages.push_back({"a", base, 0, "", bytes.size(), 0, 0, std::nullopt});
  }
  return branch;
}

class GathererTest : public ::testing::Test {
 protected:
  void Run(const Branch& branch, std::vector<std::size_t> order,
           const std::function<void()>& meanwhile = {}) {
    Gatherer::Options options;
    options.folder = folder;
    options.maxBackOff = 50ms;
    auto source = std::make_unique<ScriptedStream>(branch.messages, std::move(order), folder);
    stream = source.get();
    Gatherer gatherer(options, std::move(source), reporting, *clock);
    ASSERT_TRUE(gatherer.Start([&](std::function<void()> entry) {
      std::lock_guard lock(logMutex);
      entry();
    }));
    if (meanwhile)
      meanwhile();
    EXPECT_TRUE(Eventually([&] { return stream->AllAcked(); }, 30s));
    gatherer.Stop();
    totals = gatherer.Totals();
    naks = stream->Naks();
    EXPECT_EQ(stream->Early(), std::vector<std::size_t>{})
        << "acknowledged before its bytes were in the file";
    for (const auto& [key, bytes] : branch.files) {
      const auto dat = std::filesystem::path(folder + key + ".dat");
      ASSERT_TRUE(std::filesystem::exists(dat)) << key;
      EXPECT_EQ(testing::ReadFile(dat), bytes) << key;
      EXPECT_FALSE(std::filesystem::exists(folder + key + ".ip")) << key;
    }
  }

  TempFolder temp;
  std::string folder = temp.WithSeparator() + "gathered/";
  std::unique_ptr<platform::Clock> clock = platform::MakeClock();
  testing::RecordingEventLog log;
  testing::RecordingUserInterface ui;
  std::mutex logMutex;
  Reporting reporting{log, ui, ""};
  ScriptedStream* stream = nullptr;
  GatherCounters totals;
  std::size_t naks = 0;
};

TEST_F(GathererTest, ShuffledAndRepeatedDeliveriesBuildEveryFileEachByteOnce) {
  const Branch branch = MakeBranch(12, 40, 1000);
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < branch.messages.size(); ++i) {
    order.push_back(i);
    if (i % 7 == 0)
      order.push_back(i);  // delivered twice
  }
  // Out of order within windows of 30, as in-flight messages may land.
  std::mt19937 random(7);
  for (std::size_t at = 0; at < order.size(); at += 30)
    std::shuffle(order.begin() + at, order.begin() + std::min(at + 30, order.size()), random);
  ASSERT_NO_FATAL_FAILURE(Run(branch, order));
  std::uint64_t bytes = 0;
  for (const auto& [key, data] : branch.files)
    bytes += data.size();
  EXPECT_EQ(totals.bytesWritten, bytes) << "each byte written once";
  EXPECT_EQ(totals.filesFinished, branch.files.size());
  EXPECT_EQ(totals.filesOpen, 0u);
}

TEST_F(GathererTest, AFullDiskHandsTheMessagesBackAndTheFilesCompleteOnceThereIsRoom) {
  std::filesystem::create_directories(folder);
  testing::TmpfsMount disk(folder, 512 * 1024);
  if (!disk.Mounted())
    GTEST_SKIP() << "cannot mount a small disk here: " << std::strerror(disk.Error());
  const auto filler = std::filesystem::path(folder) / "filler";
  testing::WriteFile(filler, std::string(400 * 1024, 'f'));
  const Branch branch = MakeBranch(4, 40, 1000);  // 160 KB: more than is left
  std::vector<std::size_t> order(branch.messages.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  ASSERT_NO_FATAL_FAILURE(Run(branch, order, [&] {
    const bool refused = Eventually(
        [&] {
          std::lock_guard lock(logMutex);
          for (const auto& message : log.messages()) {
            if (message.find("No space left on device") != std::string::npos)
              return true;
          }
          return false;
        },
        30s);
    EXPECT_TRUE(refused) << "the disk filled up";
    EXPECT_FALSE(stream->AllAcked());
    std::filesystem::remove(filler);
  }));
  EXPECT_GT(naks, 0u) << "handed back while the disk was full";
}

}  // namespace
}  // namespace pbx::gather
