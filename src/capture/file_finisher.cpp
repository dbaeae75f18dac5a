// One worker takes the jobs in the order they were handed over, all those
// that gathered while it flushed the previous ones (or within a moment of the
// first) at once: their files flushed together, for about the price of one
// flush, then their folders synced. A file's
// outcome goes back to the loop before the file counts as finished, so the
// loop's pass renames only what is on disk, and every report is written on
// the loop. The worker posts one collecting handler at a time, however many
// outcomes wait, and each handles a bounded batch, so that when the disk is
// quick a rotation of every site costs the loop a few short handlers rather
// than one long one.
#include "capture/file_finisher.hpp"

#include <array>
#include <exception>
#include <iterator>
#include <limits>
#include <string>
#include <utility>

#include "core/reporting.hpp"
#include "platform/file_system.hpp"

namespace pbx {
namespace {

std::string FullQueueText() {
  return "More than " + std::to_string(FileFinisher::kMaxInFlight) +
         " closed files wait to be flushed to disk: the service flushes the next ones itself "
         "until there is room";
}

// The description of `failure`; empty when it cannot be had.
std::string FailureText(const std::exception_ptr& failure) noexcept {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& thrown) {
    try {
      return DescriptionOf(thrown);
    } catch (...) {
    }
  } catch (...) {
  }
  return {};
}

}  // namespace

FileFinisher::FileFinisher(platform::FileSystem& fso, Reporting& reporting)
    : fso_(fso), reporting_(reporting) {}

FileFinisher::~FileFinisher() {
  Stop();
}

bool FileFinisher::Start(PostToLoop post) noexcept {
  if (Started())
    return true;
  post_ = std::move(post);
  {
    const std::lock_guard lock(mutex_);
    stopping_ = false;
  }
  try {
    batch_.reserve(kBatchJobs);
    done_.reserve(kBatchJobs);
    worker_ = std::thread([this] { Run(); });
    return true;
  } catch (...) {
    post_ = nullptr;
    return false;
  }
}

void FileFinisher::Hand(std::string path, std::unique_ptr<platform::OutputStream> stream,
                        std::string_view label) noexcept {
  if (!stream)
    return;
  if (Started()) {
    if (inFlight_.size() < kMaxInFlight) {
      try {
        inFlight_[path] = Flight{std::string(label)};
        try {
          Queue(Job{path, std::move(stream), std::string(label)});
          return;
        } catch (...) {
          inFlight_.erase(path);
        }
      } catch (...) {
      }
      // Whatever could not be queued is flushed here: nothing is left unflushed.
    } else if (!fullReported_) {
      fullReported_ = true;
      try {
        Report(FullQueueText(), label);
      } catch (...) {
      }
    }
  }
  if (stream)
    CloseHere(*stream, label);
}

bool FileFinisher::InFlight(const std::string& path) const {
  return inFlight_.contains(path);
}

bool FileFinisher::FinishWhenFlushed(const std::string& path) {
  const auto flight = inFlight_.find(path);
  if (flight == inFlight_.end())
    return false;
  flight->second.finish = true;
  return true;
}

void FileFinisher::SyncFolder(std::string folder, std::string_view label) noexcept {
  if (Started()) {
    try {
      {
        // A sync of the folder that has not begun yet covers this one too: a
        // rotation asks for one per batch of finished files, the disk does one.
        const std::lock_guard lock(mutex_);
        if (syncQueued_.contains(folder))
          return;
        syncQueued_.insert(folder);
        try {
          jobs_.push_back(Job{folder, nullptr, std::string(label)});
        } catch (...) {
          syncQueued_.erase(folder);
          throw;
        }
      }
      workReady_.notify_one();
      return;
    } catch (...) {
    }
  }
  SyncHere(folder, label);
}

void FileFinisher::Drain() noexcept {
  if (!Started())
    return;
  for (;;) {
    Collect(std::numeric_limits<std::size_t>::max());
    std::unique_lock lock(mutex_);
    if (outcomes_.empty() && jobs_.empty() && working_ == 0)
      return;
    outcomeReady_.wait(lock,
                       [this] { return !outcomes_.empty() || (jobs_.empty() && working_ == 0); });
  }
}

void FileFinisher::Stop() noexcept {
  if (!Started())
    return;
  Drain();
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  workReady_.notify_all();
  worker_.join();
  post_ = nullptr;
}

void FileFinisher::Queue(Job job) {
  bool wasEmpty = false;
  {
    const std::lock_guard lock(mutex_);
    wasEmpty = jobs_.empty();
    jobs_.push_back(std::move(job));
  }
  // The worker waits only for an empty queue: a rotation wakes it once.
  if (wasEmpty)
    workReady_.notify_one();
}

void FileFinisher::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    workReady_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty())
      return;
    // On a journalling file system every flush ends in a commit, which the
    // loop's next file creations wait behind: files that arrive within a
    // moment share one.
    if (!stopping_)
      workReady_.wait_for(lock, kGatherWindow, [this] { return stopping_; });
    TakeBatch();
    ++working_;
    lock.unlock();
    Work();
    batch_.clear();
    lock.lock();
    --working_;
    const bool post = Deliver();
    outcomeReady_.notify_all();
    if (!post)
      continue;
    lock.unlock();
    if (!PostCollect()) {
      // Collected by the next outcome's handler, or by the drain.
      const std::lock_guard relock(mutex_);
      collectPosted_ = false;
    }
    lock.lock();
  }
}

void FileFinisher::TakeBatch() noexcept {
  // A folder's sync may wait behind files queued after it: it only makes the
  // renames before it durable a little later, never sooner.
  std::size_t files = 0;
  while (!jobs_.empty() && batch_.size() < batch_.capacity() && files < kFlushTogether) {
    Job& job = jobs_.front();
    if (job.stream) {
      ++files;
    } else {
      syncQueued_.erase(job.path);
    }
    batch_.push_back(std::move(job));
    jobs_.pop_front();
  }
}

bool FileFinisher::Deliver() noexcept {
  bool delivered = false;
  for (Outcome& outcome : done_) {
    try {
      outcomes_.push_back(std::move(outcome));
      delivered = true;
    } catch (...) {
      // No room for the outcome: the file is on disk, and stays in flight
      // until the shutdown's drain gives up on it.
    }
  }
  done_.clear();
  return delivered && !std::exchange(collectPosted_, true);
}

bool FileFinisher::PostCollect() noexcept {
  try {
    post_([self = std::weak_ptr<FileFinisher*>(self_)] {
      if (const auto finisher = self.lock())
        (*finisher)->Collect(kCollectBatch);
    });
    return true;
  } catch (...) {
    return false;
  }
}

void FileFinisher::Work() noexcept {
  std::array<platform::OutputStream*, kFlushTogether> streams{};
  std::array<std::exception_ptr, kFlushTogether> failures{};
  std::size_t files = 0;
  for (const Job& job : batch_) {
    if (job.stream)
      streams[files++] = job.stream.get();
  }
  fso_.CloseTogether(std::span(streams.data(), files), std::span(failures.data(), files));
  // The files' outcomes come in the order of their jobs, with the folders'
  // syncs between them.
  std::size_t file = 0;
  for (Job& job : batch_) {
    Outcome& outcome = done_.emplace_back();
    std::exception_ptr failure;
    if (job.stream) {
      failure = failures[file++];
    } else {
      try {
        fso_.SyncFolder(job.path);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    outcome.folder = !job.stream;
    outcome.path = std::move(job.path);
    outcome.label = std::move(job.label);
    if (failure != nullptr)
      outcome.failure = FailureText(failure);
  }
}

void FileFinisher::Collect(std::size_t most) noexcept {
  std::vector<Outcome> outcomes;
  bool more = false;
  {
    const std::lock_guard lock(mutex_);
    if (outcomes_.size() <= most) {
      outcomes.swap(outcomes_);
    } else {
      try {
        outcomes.assign(std::make_move_iterator(outcomes_.begin()),
                        std::make_move_iterator(outcomes_.begin() + static_cast<long>(most)));
        outcomes_.erase(outcomes_.begin(), outcomes_.begin() + static_cast<long>(most));
        more = true;
      } catch (...) {
        outcomes.clear();
        outcomes.swap(outcomes_);
      }
    }
    collectPosted_ = more;
  }
  // The rest waits behind whatever else the loop has to do.
  if (more && !PostCollect()) {
    const std::lock_guard lock(mutex_);
    collectPosted_ = false;
  }
  std::vector<std::string> toFinish;
  for (Outcome& outcome : outcomes)
    Handle(outcome, toFinish);
  if (inFlight_.size() < kMaxInFlight / 2)
    fullReported_ = false;
  if (toFinish.empty() || !finish_)
    return;
  try {
    finish_(toFinish);
  } catch (...) {
    // The finishing reports its own failures; the files wait for the next pass.
  }
}

void FileFinisher::Handle(Outcome& outcome, std::vector<std::string>& toFinish) noexcept {
  if (outcome.folder) {
    if (!outcome.failure.empty())
      Report(outcome.failure, outcome.label);
    return;
  }
  const auto flight = inFlight_.find(outcome.path);
  if (flight == inFlight_.end())
    return;
  const bool finish = flight->second.finish;
  if (!outcome.failure.empty())
    Report(outcome.failure, flight->second.label);
  inFlight_.erase(flight);
  if (!finish)
    return;
  try {
    toFinish.push_back(std::move(outcome.path));
  } catch (...) {
    // It stays an .ip file, flushed, for the next pass.
  }
}

void FileFinisher::CloseHere(platform::OutputStream& stream, std::string_view label) noexcept {
  try {
    stream.Close();
  } catch (const std::exception& failure) {
    Report(DescriptionOf(failure), label);
  }
}

void FileFinisher::SyncHere(const std::string& folder, std::string_view label) noexcept {
  try {
    fso_.SyncFolder(folder);
  } catch (const std::exception& failure) {
    Report(DescriptionOf(failure), label);
  }
}

void FileFinisher::Report(std::string_view description, std::string_view label) noexcept {
  try {
    reporting_.ErrorHandler(description, label);
  } catch (...) {
  }
}

}  // namespace pbx
