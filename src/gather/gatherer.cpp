/*
 * Runs the worker thread that moves messages from the source to the disk. A round fetches, lets
 * the ledger turn the messages into a plan, adds that plan to pending_, and hands pending_ to an
 * asynchronous flush as soon as the one before is done or the batch is full. Results come back
 * through flushing_, and Settled acts on them on the worker thread, so the flushing thread touches
 * neither the source nor the ledger. The counters and the stop flag are shared with other threads
 * under mutex_.
 */
#include "gather/gatherer.hpp"

#include <exception>
#include <future>
#include <memory>
#include <system_error>
#include <utility>

#include "core/reporting.hpp"
#include "gather/gather_state.hpp"

namespace pbx::gather {
namespace {

constexpr std::string_view kLabel = "Gather";
// How often the held messages are told to the stream as still being worked
// on: well within its wait for an acknowledgement.
constexpr std::chrono::seconds kProgressInterval{3};
constexpr std::chrono::milliseconds kFetchWait{1000};
constexpr std::chrono::milliseconds kGatherMoreWait{20};
// A batch's bounds: the descriptors it holds open, the bytes its flush waits
// for.
constexpr std::size_t kMostFilesABatch = 1024;
// Both bounds are looked at after a round is written, so a batch can pass them by one round's
// worth.
constexpr std::uint64_t kMostBytesABatch = std::uint64_t{256} << 20;

}  // namespace

// ledger_ must stay declared after options_ and stateProblem_: its initializer reads the state
// file and fills stateProblem_, which has to be constructed by then.
Gatherer::Gatherer(Options options, std::unique_ptr<GatherSource> source, Reporting& reporting,
                   const platform::Clock& clock)
    : options_(std::move(options)),
      source_(std::move(source)),
      reporting_(reporting),
      clock_(clock),
      files_(platform::MakeFileSystem()),
      gathered_(options_.folder, options_.folder + kStateFileName),
      ledger_(options_, ReadGatherState(options_.folder + kStateFileName, stateProblem_), clock_) {}

Gatherer::~Gatherer() {
  Stop();
}

bool Gatherer::Start(PostToLoop post) noexcept {
  // Set before the thread starts, so the worker can read it without a lock. Until then Report
  // drops what it is given, which is why the state file's problem is reported here and not in the
  // constructor.
  post_ = std::move(post);
  if (!stateProblem_.empty())
    Report(kTypeWarning, EventKind::kGatherStateSetAside,
           stateProblem_ + ": it is left as it is, and gathering goes on without it.");
  try {
    worker_ = std::thread([this] { Run(); });
    return true;
  } catch (const std::exception& failure) {
    reporting_.ErrorHandler("Can't start the gatherer: " + std::string(failure.what()), kLabel);
    return false;
  }
}

void Gatherer::Stop() noexcept {
  {
    // Under the lock, so that WaitFor cannot miss the change between testing the flag and going to
    // sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable())
    worker_.join();
}

GatherCounters Gatherer::Totals() const {
  std::lock_guard lock(mutex_);
  return shared_;
}

bool Gatherer::WaitFor(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  shared_ = ledger_.Totals();
  wake_.wait_for(lock, wait, [&] { return stopping_; });
  return !stopping_;
}

void Gatherer::Run() noexcept {
  try {
    if (!files_->FolderExists(options_.folder))
      files_->CreateFolder(options_.folder);
  } catch (const std::exception& failure) {
    Report(kTypeError, EventKind::kClassicError, "Gathering: " + std::string(failure.what()));
  }
  lastProgress_ = clock_.SteadyNow();
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_)
        break;
      shared_ = ledger_.Totals();
    }
    try {
      std::string failure;
      if (!source_->Connect(failure) || !Round(failure)) {
        ledger_.RoundFailed(failure);
        PostEntries();
        if (!WaitFor(ledger_.BackOff()))
          break;
        continue;
      }
      ledger_.RoundSucceeded();
      PostEntries();
    } catch (const std::exception& failure) {
      PostEntries();
      Report(kTypeError, EventKind::kClassicError, "Gathering: " + std::string(failure.what()));
      if (!WaitFor(options_.maxBackOff))
        break;
    }
  }
  // Two steps: FlushPending settles the flush in flight and starts the last one, and Settle then
  // waits for that one, so its messages are still acknowledged or handed back before the thread
  // ends.
  try {
    FlushPending();
    Settle();
    PostEntries();
  } catch (const std::exception& failure) {
    Report(kTypeError, EventKind::kClassicError, "Gathering: " + std::string(failure.what()));
  }
  std::lock_guard lock(mutex_);
  shared_ = ledger_.Totals();
}

// False makes Run back off because the source failed. A failed write is dealt with in here, with
// its own wait in HandBack, and still counts as a completed round.
bool Gatherer::Round(std::string& failure) {
  std::vector<GatheredMessage> messages;
  // While a batch waits for the flush before it, only a short wait for more.
  const bool waiting = !pending_.Empty() || !pending_.plan.ack.empty();
  const auto wait = waiting ? kGatherMoreWait : kFetchWait;
  if (!source_->Fetch(options_.batch, wait, messages, failure))
    return false;
  ledger_.SetPending(source_->Pending());
  for (GatheredMessage& message : messages) {
    const std::string key = GatherLedger::KeyOf(message.instance, message.base);
    const DiskFile disk = ledger_.Knows(key) ? DiskFile{} : gathered_.OnDisk(key);
    ledger_.Take(std::move(message), disk);
  }
  ledger_.CheckGaps();
  GatherPlan plan = ledger_.TakePlan();
  for (const std::uint64_t token : std::exchange(plan.nak, {}))
    source_->Nak(token);
  // The batch grows while the one before it is flushed, up to its bounds;
  // its messages are acknowledged only after that one's are, and only once
  // its own bytes are on disk too.
  std::string writeFailure;
  if (!gathered_.Write(std::move(plan), pending_, writeFailure)) {
    // The flush in flight holds earlier bytes, so its outcome is dealt with before this batch is
    // handed back.
    Settle();
    HandBack(std::exchange(pending_, {}).plan, writeFailure);
  } else if (!flushing_.valid() ||
             flushing_.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
             pending_.streams.size() >= kMostFilesABatch ||
             pending_.plan.bytes >= kMostBytesABatch) {
    // Blocks while an earlier flush still runs, which happens when a bound is reached; that wait
    // keeps it to one batch flushing and one growing.
    FlushPending();
  }
  const platform::SteadyTime now = clock_.SteadyNow();
  if (now - lastProgress_ >= kProgressInterval) {
    lastProgress_ = now;
    for (const std::uint64_t token : ledger_.HeldTokens())
      source_->InProgress(token);
  }
  return true;
}

void Gatherer::FlushPending() {
  WrittenBatch batch = std::exchange(pending_, {});
  if (!Settle()) {
    HandBack(batch.plan, {});  // it builds on bytes that did not reach the disk
    return;
  }
  // Taken after Settle, so that the saved state follows what the ledger was told of the batch
  // before.
  if (batch.plan.saveState)
    batch.state = ledger_.StateToSave();
  StartFlush(std::move(batch));
}

void Gatherer::StartFlush(WrittenBatch batch) {
  if (batch.Empty()) {
    Settled(gathered_.Flush(std::move(batch)));
    return;
  }
  // Shared, so that the batch is still here when no thread can be had.
  auto shared = std::make_shared<WrittenBatch>(std::move(batch));
  try {
    flushing_ = std::async(std::launch::async,
                           [this, shared] { return gathered_.Flush(std::move(*shared)); });
  } catch (const std::system_error&) {
    Settled(gathered_.Flush(std::move(*shared)));  // the flush runs here
  }
}

bool Gatherer::Settle() {
  if (!flushing_.valid())
    return true;
  // get() empties the future, so a flush is acted on once and a second call returns true at once.
  return Settled(flushing_.get());
}

bool Gatherer::Settled(FlushedBatch flushed) {
  if (!flushed.failure.empty()) {
    HandBack(flushed.plan, flushed.failure);
    return false;
  }
  for (const std::string& key : flushed.refused)
    ledger_.FinishRefused(key);
  ledger_.Written(flushed.plan, std::chrono::system_clock::now());
  // Last, because the stream does not send an acknowledged message again: its bytes must be on
  // disk by now.
  for (const std::uint64_t token : flushed.plan.ack)
    source_->Ack(token);
  return true;
}

void Gatherer::HandBack(const GatherPlan& plan, const std::string& failure) {
  for (const std::uint64_t token : ledger_.WriteFailed(plan))
    source_->Nak(token);
  // Empty means that the batch before this one failed, and that failure was already reported and
  // waited for.
  if (failure.empty())
    return;
  Report(kTypeError, EventKind::kClassicError,
         "Gathering: " + failure + ". The messages stay in the stream and come again.");
  WaitFor(options_.maxBackOff);
}

void Gatherer::PostEntries() noexcept {
  try {
    for (auto& entry : ledger_.TakeEntries())
      Report(entry.type, entry.kind, std::move(entry.text));
  } catch (...) {
  }
}

void Gatherer::Report(std::int32_t type, EventKind kind, std::string text) noexcept {
  try {
    if (!post_)
      return;
    // Captures the Reporting and not `this`, so the entry can still run after the gatherer is
    // gone; the Reporting must then still be alive.
    post_([reporting = &reporting_, type, kind, text = std::move(text)] {
      try {
        reporting->LogEvent(type, kind, {text});
      } catch (...) {
      }
    });
  } catch (...) {
  }
}

}  // namespace pbx::gather
