#include "forward/forwarder.hpp"

#include <chrono>
#include <ctime>
#include <exception>
#include <utility>
#include <vector>

#include "core/reporting.hpp"
#include "platform/local_time.hpp"

namespace pbx::forward {
namespace {

constexpr std::string_view kLabel = "Forward";
// How long the stop goes on sending what is ready (the ends of the files it
// finished) while the servers answer.
constexpr std::chrono::seconds kStopDrain{2};

}  // namespace

Forwarder::Forwarder(Options options, std::unique_ptr<Publisher> publisher, Reporting& reporting,
                     const platform::Clock& clock)
    : options_(std::move(options)),
      publisher_(std::move(publisher)),
      reporting_(reporting),
      clock_(clock),
      fileSystem_(platform::MakeFileSystem()),
      ledger_(options_, StartCursors(), *fileSystem_, clock_) {}

Cursors Forwarder::StartCursors() {
  CursorFile read = ReadCursorFile(options_.cursorPath);
  if (!read.problem.empty())
    SetAside(read);
  return std::move(read.cursors);
}

// With no cursors, each site starts where a collector killed before its
// first save would: Resync finds its last message in the stream and goes on
// after it, so nothing is skipped and nothing is sent twice.
void Forwarder::SetAside(const CursorFile& read) {
  std::string text = read.problem;
  try {
    const std::string aside =
        SetCursorFileAside(options_.cursorPath, read.asideTag,
                           platform::LocalTm(static_cast<std::time_t>(clock_.UnixSeconds())));
    text += ": set aside as " + aside;
  } catch (const std::exception& failure) {
    text += "; it could not be set aside: " + std::string(failure.what());
  }
  text += ". Each site's forwarding goes on after its last message in the stream.";
  try {
    reporting_.LogEvent(kTypeWarning, EventKind::kForwardCursorSetAside, {text});
  } catch (...) {
    // An entry that cannot be written must not stop the forwarding.
  }
}

Forwarder::~Forwarder() {
  // Destroying a std::thread that is still joinable would end the process.
  Stop();
}

bool Forwarder::Start(PostToLoop post) noexcept {
  // Set before the thread starts, because the worker reads post_ without a lock.
  post_ = std::move(post);
  try {
    worker_ = std::thread([this] { Run(); });
    return true;
  } catch (const std::exception& failure) {
    reporting_.ErrorHandler("Can't start the forwarder: " + std::string(failure.what()), kLabel);
    return false;
  }
}

void Forwarder::ChunkWritten(const WrittenChunk& chunk) noexcept {
  try {
    const platform::SteadyTime arrived = SteadyOf(clock_, chunk.received);
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= options_.maxQueued) {
      ++dropped_;
      return;
    }
    queue_.push_back(
        {chunk.site, BaseName(chunk.path), {chunk.offset, chunk.length, chunk.received, arrived}});
  } catch (...) {
    // Out of memory: the bytes are in the file and go out as a piece.
    return;
  }
  wake_.notify_one();
}

void Forwarder::Stop() noexcept {
  {
    std::lock_guard lock(mutex_);
    draining_ = true;
    drainUntil_ = clock_.SteadyNow() + kStopDrain;
  }
  wake_.notify_all();
  if (worker_.joinable()) {
    worker_.join();
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    Save(true);
    // The last status, written after the stop, shows where the worker ended.
    std::lock_guard lock(mutex_);
    shared_ = ledger_.Totals();
  }
}

Forwarder::Counters Forwarder::Totals() const {
  std::lock_guard lock(mutex_);
  return shared_;
}

void Forwarder::Run() noexcept {
  try {
    ledger_.Scan();
  } catch (const std::exception& failure) {
    ReportError(failure.what());
  }
  while (true) {
    bool draining = false;
    platform::SteadyTime drainUntil{};
    {
      std::lock_guard lock(mutex_);
      if (stopping_)
        break;
      draining = draining_;
      drainUntil = drainUntil_;
    }
    try {
      TakeQueued();
      // At the stop each round lists the folder: the files the stop just
      // finished have their ends sent while the servers answer.
      if (draining || ledger_.ScanDue())
        ledger_.Scan();
      std::string failure;
      bool sent = false;
      if (!publisher_->Connect(failure) || !Resync(failure) || !PublishOne(sent, failure)) {
        ledger_.RoundFailed(failure);
        Save(false);
        if (draining || !WaitUntil(ledger_.NextDeadline(), false))
          break;
        continue;
      }
      ledger_.RoundSucceeded();
      Save(false);
      if (draining) {
        if (!sent || clock_.SteadyNow() >= drainUntil)
          break;
        continue;
      }
      if (!sent && !WaitUntil(ledger_.NextDeadline(), true))
        break;
    } catch (const std::exception& failure) {
      PostEntries();
      ReportError(failure.what());
      if (draining || !WaitUntil(clock_.SteadyNow() + options_.maxBackOff, false))
        break;
    }
  }
}

bool Forwarder::WaitUntil(platform::SteadyTime deadline, bool onChunk) {
  std::unique_lock lock(mutex_);
  shared_ = ledger_.Totals();
  const auto wait = deadline - clock_.SteadyNow();
  if (wait > platform::SteadyTime::duration::zero())
    wake_.wait_for(lock, wait,
                   [&] { return stopping_ || draining_ || (onChunk && !queue_.empty()); });
  return !stopping_;
}

void Forwarder::TakeQueued() {
  std::deque<Queued> taken;
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    taken.swap(queue_);
    dropped = std::exchange(dropped_, 0);
    shared_ = ledger_.Totals();
  }
  ledger_.ReportsDropped(dropped);
  for (const auto& queued : taken)
    ledger_.ChunkReported(queued.site, queued.base, queued.chunk);
}

bool Forwarder::Resync(std::string& failure) {
  if (ledger_.Resynced())
    return true;
  // The cursor file may lag behind the stream by what was acknowledged just
  // before the process ended: the stream's last message of each site says
  // how far it really got, so nothing goes out twice under another id. The
  // sites are asked together: one after the other, a thousand sites over a
  // WAN link would wait minutes before their first byte.
  const std::vector<std::int32_t> sites = ledger_.SitesWithWork();
  std::vector<std::string> subjects;
  subjects.reserve(sites.size());
  for (const std::int32_t site : sites)
    subjects.push_back(ledger_.SubjectOf(site));
  std::vector<std::optional<StoredPosition>> last;
  if (!publisher_->LastStoredEach(subjects, last, failure))
    return false;
  for (std::size_t i = 0; i < sites.size(); ++i) {
    if (last[i])
      ledger_.GoOnAfter(sites[i], *last[i]);
  }
  ledger_.SetResynced();
  return true;
}

bool Forwarder::PublishOne(bool& sent, std::string& failure) {
  sent = false;
  ForwardBatch batch;
  ledger_.NextBatch(publisher_->MaxDataBytes(), batch);
  if (batch.messages.empty())
    return true;
  if (batch.saveFirst)
    Save(true);
  std::vector<bool> acknowledged;
  const bool all = publisher_->PublishBatch(batch.messages, acknowledged, failure);
  sent = ledger_.Answered(batch, acknowledged);
  return all;
}

void Forwarder::Save(bool force) noexcept {
  // What the ledger asked for so far comes first, as it happened.
  PostEntries();
  try {
    if (!ledger_.SaveDue(force))
      return;
    SaveCursors(options_.cursorPath, ledger_.CursorsToSave());
    ledger_.Saved();
  } catch (const std::exception& failure) {
    // Once until a save succeeds again: the cursors only lag, and the
    // stream's last messages set them right at the next start.
    if (ledger_.SaveFailed())
      ReportError(failure.what());
  }
}

void Forwarder::PostEntries() noexcept {
  try {
    for (auto& entry : ledger_.TakeEntries())
      Report(std::move(entry));
  } catch (...) {
  }
}

void Forwarder::ReportError(std::string text) noexcept {
  try {
    if (!post_)
      return;
    // The function holds the text and a pointer to the Reporting object, not to the forwarder, so
    // it can still run after the forwarder is gone as long as that object lives. Exceptions stop
    // inside it and do not reach the loop.
    post_([reporting = &reporting_, text = std::move(text)] {
      try {
        reporting->ErrorHandler(text, kLabel);
      } catch (...) {
      }
    });
  } catch (...) {
  }
}

void Forwarder::Report(LedgerEntry entry) noexcept {
  try {
    if (!post_)
      return;
    post_([reporting = &reporting_, entry = std::move(entry)] {
      try {
        reporting->LogEvent(entry.type, entry.kind, {entry.text}, entry.site);
      } catch (...) {
      }
    });
  } catch (...) {
  }
}

}  // namespace pbx::forward
