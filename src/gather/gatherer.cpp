#include "gather/gatherer.hpp"

#include <exception>
#include <map>
#include <set>
#include <utility>

#include "core/reporting.hpp"
#include "gather/gather_state.hpp"
#include "platform/plain_files.hpp"

namespace pbx::gather {
namespace {

constexpr std::string_view kLabel = "Gather";
// How often the held messages are told to the stream as still being worked
// on: well within its wait for an acknowledgement.
constexpr std::chrono::seconds kProgressInterval{3};
constexpr std::chrono::milliseconds kFetchWait{1000};

}  // namespace

Gatherer::Gatherer(Options options, std::unique_ptr<GatherSource> source, Reporting& reporting,
                   const platform::Clock& clock)
    : options_(std::move(options)),
      source_(std::move(source)),
      reporting_(reporting),
      clock_(clock),
      files_(platform::MakeFileSystem()),
      statePath_(options_.folder + kStateFileName),
      ledger_(options_, ReadGatherState(statePath_, stateProblem_), clock_) {}

Gatherer::~Gatherer() {
  Stop();
}

bool Gatherer::Start(PostToLoop post) noexcept {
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
  std::lock_guard lock(mutex_);
  shared_ = ledger_.Totals();
}

DiskFile Gatherer::OnDisk(const GatheredMessage& message) const {
  const std::string key = GatherLedger::KeyOf(message.instance, message.base);
  DiskFile disk;
  disk.finished = platform::StatusOf(PathOf(key, true)).exists;
  if (!disk.finished)
    disk.size = platform::StatusOf(PathOf(key, false)).size;
  return disk;
}

std::string Gatherer::PathOf(const std::string& key, bool finished) const {
  return options_.folder + key + (finished ? ".dat" : ".ip");
}

bool Gatherer::Round(std::string& failure) {
  std::vector<GatheredMessage> messages;
  if (!source_->Fetch(options_.batch, kFetchWait, messages, failure))
    return false;
  ledger_.SetPending(source_->Pending());
  for (GatheredMessage& message : messages) {
    const std::string key = GatherLedger::KeyOf(message.instance, message.base);
    const DiskFile disk = ledger_.Knows(key) ? DiskFile{} : OnDisk(message);
    ledger_.Take(std::move(message), disk);
  }
  ledger_.CheckGaps();
  GatherPlan plan = ledger_.TakePlan();
  std::string writeFailure;
  if (!Apply(plan, writeFailure)) {
    for (const std::uint64_t token : ledger_.WriteFailed(plan))
      source_->Nak(token);
    Report(kTypeError, EventKind::kClassicError,
           "Gathering: " + writeFailure + ". The messages stay in the stream and come again.");
    WaitFor(options_.maxBackOff);
    return true;  // the disk failed, not the servers
  }
  for (const std::uint64_t token : plan.ack)
    source_->Ack(token);
  for (const std::uint64_t token : plan.nak)
    source_->Nak(token);
  const platform::SteadyTime now = clock_.SteadyNow();
  if (now - lastProgress_ >= kProgressInterval) {
    lastProgress_ = now;
    for (const std::uint64_t token : ledger_.HeldTokens())
      source_->InProgress(token);
  }
  return true;
}

bool Gatherer::Apply(const GatherPlan& plan, std::string& failure) {
  try {
    // Each file's appends in order, through one stream, the streams flushed
    // to disk together.
    std::map<std::string, std::unique_ptr<platform::OutputStream>> streams;
    std::set<std::string> folders;
    const auto open = [&](const std::string& key) -> platform::OutputStream& {
      auto& stream = streams[key];
      if (!stream) {
        const std::string folder = options_.folder + key.substr(0, key.find('/'));
        if (folders.insert(folder).second && !files_->FolderExists(folder))
          files_->CreateFolder(folder);
        stream = files_->OpenForAppend(PathOf(key, false));
      }
      return *stream;
    };
    for (const Append& append : plan.appends) {
      const bool first = !streams.contains(append.key);
      platform::OutputStream& stream = open(append.key);
      if (first) {
        const std::uint64_t size = files_->FileSize(PathOf(append.key, false));
        if (size != append.offset) {
          failure = "the file " + PathOf(append.key, false) + " holds " + std::to_string(size) +
                    " bytes where " + std::to_string(append.offset) + " were expected";
          return false;
        }
      }
      stream.Write(append.data);
    }
    for (const std::string& key : plan.finish)
      open(key);  // an empty file has its .ip made first
    std::vector<platform::OutputStream*> all;
    for (auto& [key, stream] : streams)
      all.push_back(stream.get());
    std::vector<std::exception_ptr> failures(all.size());
    files_->CloseTogether(all, failures);
    for (const auto& closeFailure : failures) {
      if (closeFailure)
        std::rethrow_exception(closeFailure);
    }
    for (const std::string& key : plan.finish) {
      if (files_->FileExists(PathOf(key, true))) {
        ledger_.FinishRefused(key);
        continue;
      }
      files_->RenameNoReplace(PathOf(key, false), PathOf(key, true));
      folders.insert(options_.folder + key.substr(0, key.find('/')));
    }
    for (const std::string& folder : folders)
      files_->SyncFolder(folder);
    ledger_.Written(plan, std::chrono::system_clock::now());
    if (plan.saveState)
      SaveGatherState(statePath_, ledger_.StateToSave());
    return true;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& error) {
    failure = error.what();
    return false;
  }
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
