#pragma once

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/event_ids.hpp"
#include "gather/gather_ledger.hpp"
#include "gather/gather_source.hpp"
#include "gather/gathered_files.hpp"
#include "platform/clock.hpp"
#include "platform/file_system.hpp"

namespace pbx {

class Reporting;

namespace gather {

/// The gatherer: reads the branches' messages out of the stream and writes
/// each file's bytes into <folder>/<instance>/<base>.ip, in order, each byte
/// once, finishing it as .dat at its end message once every byte is on disk.
/// It runs on a thread of its own, which owns everything below, and reaches
/// the loop only by posting its entries there.
///
/// Each batch goes: its bytes appended (files opened as the capture files
/// are: no link followed, never truncated) and flushed to disk together,
/// finished files renamed (never over an existing .dat) and their folder
/// flushed, the state file saved when it changed, and only then the
/// messages acknowledged. One batch is flushed, on a thread of its own,
/// while the next is fetched and written (it grows meanwhile, up to 1024
/// files and 256 MiB); batches are acknowledged in order, and a batch after
/// one whose flush failed is handed back with it.
/// A crash at any point leaves on disk only bytes whose messages either were
/// acknowledged or come again; those that come again find their bytes
/// present and are not written twice: the file on disk is the truth of which
/// bytes are there.
class Gatherer {
 public:
  using PostToLoop = std::function<void(std::function<void()>)>;

  struct Options : GatherLedger::Options {
    /// The gathered files' folder, with its trailing separator.
    std::string folder;
    /// Most messages fetched at once.
    std::size_t batch = 2048;
  };

  /// Reads the state file (one that cannot be read is reported and left
  /// where it is). Nothing runs until Start. `clock` outlives the gatherer.
  Gatherer(Options options, std::unique_ptr<GatherSource> source, Reporting& reporting,
           const platform::Clock& clock);
  ~Gatherer();
  Gatherer(const Gatherer&) = delete;
  Gatherer& operator=(const Gatherer&) = delete;

  /// Starts the worker. False when no thread could be started (reported).
  /// Never throws.
  bool Start(PostToLoop post) noexcept;
  /// Ends the worker after its batch in hand (a fetch waits a second at
  /// most). Never throws.
  void Stop() noexcept;

  GatherCounters Totals() const;

 private:
  void Run() noexcept;
  // One batch: fetched, written, its flush started once the one before it
  // is on disk. False when the servers failed.
  bool Round(std::string& failure);
  // Starts flushing the batch written so far once the one before it is on
  // disk.
  void FlushPending();
  void StartFlush(WrittenBatch batch);
  // Waits for the flush in flight, if any, and acts on it; false when it
  // failed.
  bool Settle();
  // Acknowledges a flushed batch's messages, or hands them back when its
  // flush failed (false).
  bool Settled(FlushedBatch flushed);
  // Hands a plan's messages back to the stream; reports `failure` unless
  // empty, and waits a while.
  void HandBack(const GatherPlan& plan, const std::string& failure);
  void PostEntries() noexcept;
  void Report(std::int32_t type, EventKind kind, std::string text) noexcept;
  bool WaitFor(std::chrono::milliseconds wait);

  Options options_;
  std::unique_ptr<GatherSource> source_;
  Reporting& reporting_;
  const platform::Clock& clock_;
  std::unique_ptr<platform::FileSystem> files_;
  GatheredFiles gathered_;
  WrittenBatch pending_;
  std::future<FlushedBatch> flushing_;
  PostToLoop post_;
  std::string stateProblem_;
  GatherLedger ledger_;
  platform::SteadyTime lastProgress_{};

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  GatherCounters shared_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace gather
}  // namespace pbx
