#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace pbx {

namespace platform {
class FileSystem;
class OutputStream;
}  // namespace platform
class Reporting;

/// The file finisher: flushes to disk and closes the output files that the file
/// table has closed for writing, and makes the data folder's names durable, on
/// a worker thread of its own, so that the disk's slowness never holds the
/// service's loop. The worker owns its queue and talks to the loop only by
/// posting into it: every outcome (a failed flush or close reported under the
/// label of the close that handed the file over, the finishing of a file once
/// it is on disk) is handled on the loop. Every member is called on the loop's
/// thread.
///
/// Until Start (and after Stop) there is no worker: each file is flushed and
/// closed at once, on the caller's thread, and its failure reported at once.
class FileFinisher {
 public:
  /// Hands a function to the loop, to run there later; must never run it at
  /// once. Called on the worker's thread.
  using PostToLoop = std::function<void(std::function<void()>)>;
  /// Finishes files that are now on disk (renames or deletes them); runs on the
  /// loop.
  using Finish = std::function<void(const std::vector<std::string>& paths)>;

  /// Most files in flight at once: more than one rotation of every site. A file
  /// handed over beyond it is flushed on the caller's thread, after one report.
  static constexpr std::size_t kMaxInFlight = 1024;
  /// Most outcomes one handler on the loop takes on: each may cost a rename.
  static constexpr std::size_t kCollectBatch = 32;
  /// Most files the worker flushes together, for about the price of one flush:
  /// those handed over while the disk took the previous ones.
  static constexpr std::size_t kFlushTogether = kMaxInFlight;
  /// Most jobs the worker takes at once: the files, and the folders' syncs
  /// queued among them (at most one waits per folder).
  static constexpr std::size_t kBatchJobs = 2 * kFlushTogether;
  /// How long the worker lets files gather before it flushes them together.
  static constexpr std::chrono::milliseconds kGatherWindow{5};

  FileFinisher(platform::FileSystem& fso, Reporting& reporting);
  /// Stops the worker as Stop does.
  ~FileFinisher();
  FileFinisher(const FileFinisher&) = delete;
  FileFinisher& operator=(const FileFinisher&) = delete;

  /// Starts the worker; `post` must stay usable until Stop. False when no
  /// thread could be started: files are then flushed on the caller's thread,
  /// as before the start. Never throws.
  bool Start(PostToLoop post) noexcept;

  /// Whether a worker runs.
  bool Started() const noexcept { return worker_.joinable(); }

  /// Takes over `stream`, closed for writing, of the file `path`: it is flushed
  /// and closed, and a failure reported under `label`. From the hand-over until
  /// the loop has handled the outcome the file is in flight. Never throws.
  void Hand(std::string path, std::unique_ptr<platform::OutputStream> stream,
            std::string_view label) noexcept;

  /// Whether the file `path` is in flight: handed over, its flush not yet seen
  /// through on the loop.
  bool InFlight(const std::string& path) const;

  /// How many files are in flight.
  std::size_t InFlightCount() const noexcept { return inFlight_.size(); }

  /// When `path` is in flight, marks it to be finished once it is on disk and
  /// returns true; false when it is not in flight. Throws std::bad_alloc.
  bool FinishWhenFlushed(const std::string& path);

  /// What finishes the files marked by FinishWhenFlushed; null for none.
  void SetFinish(Finish finish) { finish_ = std::move(finish); }

  /// Makes the names in `folder` durable, on the worker when one runs; a
  /// failure is reported under `label`. Never throws.
  void SyncFolder(std::string folder, std::string_view label) noexcept;

  /// Waits until every file handed over has been flushed and closed, and every
  /// outcome handled (marked files finished, their folder synced), handling the
  /// outcomes on the calling thread. Returns at once without a worker. Never
  /// throws.
  void Drain() noexcept;

  /// Drains, then ends the worker. Never throws.
  void Stop() noexcept;

 private:
  // A file to flush and close, or, without a stream, a folder to sync.
  struct Job {
    std::string path;
    std::unique_ptr<platform::OutputStream> stream;
    std::string label;
  };
  struct Outcome {
    std::string path;
    bool folder = false;
    std::string failure;  // empty when it went well
    std::string label;
  };
  struct Flight {
    std::string label;
    bool finish = false;
  };

  void Run();
  // Takes the jobs at the front of the queue, at most kFlushTogether files
  // and as many folders' syncs among them; under mutex_.
  void TakeBatch() noexcept;
  // Carries out batch_, leaving an outcome for each job in done_.
  void Work() noexcept;
  // Hands done_ to the loop; under mutex_, returns whether to post a collector.
  bool Deliver() noexcept;
  void Queue(Job job);
  // Handles at most `most` outcomes, and posts itself again for the rest.
  void Collect(std::size_t most) noexcept;
  bool PostCollect() noexcept;
  void Handle(Outcome& outcome, std::vector<std::string>& toFinish) noexcept;
  void CloseHere(platform::OutputStream& stream, std::string_view label) noexcept;
  void SyncHere(const std::string& folder, std::string_view label) noexcept;
  void Report(std::string_view description, std::string_view label) noexcept;

  platform::FileSystem& fso_;
  Reporting& reporting_;
  Finish finish_;

  // The loop's own.
  std::unordered_map<std::string, Flight> inFlight_;
  bool fullReported_ = false;
  // Posted handlers run only while this lives.
  std::shared_ptr<FileFinisher*> self_ = std::make_shared<FileFinisher*>(this);

  // Shared with the worker, under mutex_.
  std::mutex mutex_;
  std::condition_variable workReady_;
  std::condition_variable outcomeReady_;
  std::deque<Job> jobs_;
  std::unordered_set<std::string> syncQueued_;  // folders whose sync waits in jobs_
  std::vector<Outcome> outcomes_;
  std::size_t working_ = 0;
  bool collectPosted_ = false;
  bool stopping_ = false;

  // The worker's own, sized at the start so that a batch never allocates.
  std::vector<Job> batch_;
  std::vector<Outcome> done_;

  PostToLoop post_;
  std::thread worker_;
};

}  // namespace pbx
