#include "forward/forwarder.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <utility>

#include "capture/capture_name.hpp"
#include "core/reporting.hpp"
#include "core/run_time_error.hpp"
#include "core/text.hpp"
#include "platform/local_time.hpp"
#include "platform/plain_files.hpp"

namespace pbx::forward {
namespace {

constexpr std::string_view kLabel = "Forward";
constexpr std::chrono::milliseconds kFirstBackOff{250};
constexpr std::chrono::milliseconds kSaveInterval{1000};
constexpr std::chrono::milliseconds kIdleWait{200};
// Files judged moved away whose acknowledged bytes are remembered: enough for
// the chunk reports still queued for them when they went.
constexpr std::size_t kRememberedGone = 1024;

std::string Duration(std::chrono::steady_clock::duration d) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return std::to_string(seconds) + " s";
}

}  // namespace

std::string BaseName(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  if (slash != std::string_view::npos)
    path.remove_prefix(slash + 1);
  return std::string(path.substr(0, path.rfind('.')));
}

std::string Rfc3339(std::chrono::system_clock::time_point time) {
  // The calendar of <chrono>, which is UTC: no call of the system's is needed.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(time);
  const auto day = std::chrono::floor<std::chrono::days>(ms);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss sinceMidnight(ms - day);
  char text[40];
  const int length = std::snprintf(
      text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
      static_cast<int>(sinceMidnight.hours().count()),
      static_cast<int>(sinceMidnight.minutes().count()),
      static_cast<int>(sinceMidnight.seconds().count()),
      static_cast<int>(sinceMidnight.subseconds().count()));
  return std::string(text, static_cast<std::size_t>(length));
}

Forwarder::Forwarder(Options options, std::unique_ptr<Publisher> publisher, Reporting& reporting,
                     const platform::Clock& clock)
    : options_(std::move(options)),
      publisher_(std::move(publisher)),
      reporting_(reporting),
      clock_(clock) {
  CursorFile read = ReadCursorFile(options_.cursorPath);
  if (!read.problem.empty())
    SetAside(read);
  for (const auto& [base, cursor] : read.cursors) {
    const auto site = SiteOfName(base);
    if (!site)
      continue;
    File file;
    file.site = *site;
    file.cursor = cursor;
    file.size = cursor;
    files_.emplace(base, std::move(file));
  }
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
  Stop();
}

bool Forwarder::Start(PostToLoop post) noexcept {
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
    const platform::SteadyTime arrived = SteadyOf(chunk.received);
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
    stopping_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) {
    worker_.join();
    Save(true);
    // The last status, written after the stop, shows where the worker ended.
    std::lock_guard lock(mutex_);
    shared_ = counters_;
  }
}

Forwarder::Counters Forwarder::Totals() const {
  std::lock_guard lock(mutex_);
  return shared_;
}

void Forwarder::Run() noexcept {
  Scan();
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_)
        break;
    }
    try {
      TakeQueued();
      if (clock_.SteadyNow() - lastScan_ >= options_.scanInterval)
        Scan();
      std::string failure;
      bool sent = false;
      if (!publisher_->Connect(failure) || !Resync(failure) || !PublishOne(sent, failure)) {
        Failed(failure);
        Save(false);
        if (!Pause(backOff_))
          break;
        continue;
      }
      Recovered();
      Save(false);
      if (!sent) {
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, kIdleWait, [this] { return stopping_ || !queue_.empty(); });
      }
    } catch (const std::exception& failure) {
      ReportError(failure.what());
      if (!Pause(options_.maxBackOff))
        break;
    }
  }
}

bool Forwarder::Pause(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  return !wake_.wait_for(lock, wait, [this] { return stopping_; });
}

void Forwarder::TakeQueued() {
  std::deque<Queued> taken;
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    taken.swap(queue_);
    dropped = std::exchange(dropped_, 0);
    shared_ = counters_;
  }
  counters_.droppedReports += dropped;
  for (auto& queued : taken) {
    auto found = files_.find(queued.base);
    if (found == files_.end()) {
      Adopt(queued.base, queued.site);
      found = files_.find(queued.base);
    }
    File& file = found->second;
    const std::uint64_t end = queued.chunk.offset + queued.chunk.length;
    file.size = std::max(file.size, end);
    if (end <= file.cursor || file.done)
      continue;
    // All files together hold no more than the queue: the rest is read from
    // the files as pieces.
    if (heldChunks_ >= options_.maxQueued) {
      ++counters_.droppedReports;
      continue;
    }
    file.chunks.push_back(queued.chunk);
    ++heldChunks_;
  }
}

void Forwarder::Adopt(const std::string& base, std::int32_t site) {
  File file;
  file.site = site;
  // A file judged moved away that is heard of again (a chunk report still
  // queued when it went, or the file put back) keeps what the stream
  // acknowledged of it: those bytes went out and are never counted again.
  if (const auto gone = goneCursors_.find(base); gone != goneCursors_.end()) {
    file.cursor = gone->second;
    file.size = gone->second;
    goneCursors_.erase(gone);
  }
  files_.emplace(base, std::move(file));
  siteOrder_[site].push_back(base);
}

void Forwarder::Scan() {
  lastScan_ = clock_.SteadyNow();
  std::error_code ec;
  struct Seen {
    std::uint64_t size = 0;
    bool finished = false;
    std::chrono::system_clock::time_point modified;
  };
  std::map<std::string, Seen> listed;
  for (std::filesystem::directory_iterator it(options_.dataFolder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos)
      continue;
    const std::string extension = LowerAscii(name.substr(dot + 1));
    if (extension != "ip" && extension != "dat")
      continue;
    const std::string base = name.substr(0, dot);
    if (!SiteOfName(base))
      continue;
    const platform::FileStatus stat = platform::StatusOf(options_.dataFolder + name);
    if (!stat.exists)
      continue;
    auto& entry = listed[base];
    entry.size = std::max(entry.size, stat.size);
    entry.finished = entry.finished || extension == "dat";
    entry.modified = std::max(entry.modified, stat.modified);
  }
  if (ec)
    return;  // the folder is away for now; nothing is judged gone
  // New files, in name order (the site, then the time they were opened).
  for (const auto& [base, seen] : listed) {
    if (!files_.contains(base))
      Adopt(base, *SiteOfName(base));
    File& file = files_.find(base)->second;
    file.size = std::max(file.size, seen.size);
    file.finished = file.finished || seen.finished;
    if (!file.modifiedSteady || seen.modified != file.modified) {
      file.modified = seen.modified;
      file.modifiedSteady = SteadyOf(seen.modified);
    }
    if (!file.done && file.cursor < file.size &&
        std::find(siteOrder_[file.site].begin(), siteOrder_[file.site].end(), base) ==
            siteOrder_[file.site].end()) {
      siteOrder_[file.site].push_back(base);
    }
  }
  for (auto it = files_.begin(); it != files_.end();) {
    const auto& [base, file] = *it;
    // A listing may miss a file being renamed: only both names missing count.
    if (listed.contains(base) || platform::StatusOf(PathOf(base, false)).exists ||
        platform::StatusOf(PathOf(base, true)).exists) {
      ++it;
      continue;
    }
    if (!file.done && file.cursor < file.size) {
      Report(kTypeWarning, EventKind::kForwardFileMovedAway,
             "Forwarding: the file " + base + " was moved away before " +
                 std::to_string(file.size - file.cursor) + " of its " + std::to_string(file.size) +
                 " bytes were forwarded; they did not go out.",
             file.site);
    }
    RememberGone(base, file.cursor);
    auto& order = siteOrder_[file.site];
    order.erase(std::remove(order.begin(), order.end(), base), order.end());
    if (const auto pending = pending_.find(file.site);
        pending != pending_.end() && pending->second.base == base) {
      pending_.erase(pending);
    }
    heldChunks_ -= file.chunks.size();
    it = files_.erase(it);
    dirty_ = true;
  }
  Measure();
}

platform::SteadyTime Forwarder::SteadyOf(std::chrono::system_clock::time_point wall) const {
  using namespace std::chrono;
  const system_clock::time_point wallNow(
      duration_cast<system_clock::duration>(duration<double>(clock_.UnixSeconds())));
  const auto age = std::max(wallNow - wall, system_clock::duration::zero());
  return clock_.SteadyNow() - duration_cast<steady_clock::duration>(age);
}

void Forwarder::Measure() {
  const platform::SteadyTime now = clock_.SteadyNow();
  std::uint64_t lagBytes = 0;
  std::optional<platform::SteadyTime> oldest;
  for (const auto& [site, order] : siteOrder_) {
    bool first = true;
    for (const auto& base : order) {
      const File& file = files_.find(base)->second;
      if (file.cursor >= file.size)
        continue;
      lagBytes += file.size - file.cursor;
      if (!std::exchange(first, false))
        continue;
      // The site's first file with bytes waiting holds its oldest ones.
      std::optional<platform::SteadyTime> since;
      if (!file.chunks.empty() && file.chunks.front().offset <= file.cursor)
        since = file.chunks.front().arrived;
      else
        since = file.modifiedSteady;
      if (since && (!oldest || *since < *oldest))
        oldest = since;
    }
  }
  counters_.lagBytes = lagBytes;
  counters_.lagSeconds = oldest && *oldest < now
                             ? std::chrono::duration_cast<std::chrono::seconds>(now - *oldest)
                             : std::chrono::seconds{0};
}

bool Forwarder::Resync(std::string& failure) {
  if (resynced_)
    return true;
  // The cursor file may lag behind the stream by what was acknowledged just
  // before the process ended: the stream's last message of each site says
  // how far it really got, so nothing goes out twice under another id.
  for (auto& [site, order] : siteOrder_) {
    if (order.empty())
      continue;
    std::optional<StoredPosition> last;
    const std::string subject =
        options_.subjectPrefix + "." + options_.instance + "." + std::to_string(site);
    if (!publisher_->LastStored(subject, last, failure))
      return false;
    if (!last)
      continue;
    const auto at = std::find(order.begin(), order.end(), last->file);
    if (at == order.end())
      continue;
    for (auto before = order.begin(); before != at; ++before) {
      File& file = files_.find(*before)->second;
      file.cursor = std::max(file.cursor, file.size);
    }
    File& file = files_.find(last->file)->second;
    file.cursor = std::max(file.cursor, last->offset + last->length);
    file.size = std::max(file.size, file.cursor);
    dirty_ = true;
  }
  resynced_ = true;
  return true;
}

std::uint64_t Forwarder::PieceBytes() const {
  return std::min<std::uint64_t>(options_.pieceBytes, publisher_->MaxDataBytes());
}

std::string Forwarder::PathOf(const std::string& base, bool finished) const {
  return options_.dataFolder + base + (finished ? ".dat" : ".ip");
}

std::optional<Forwarder::Pending> Forwarder::Next(const std::string& base) {
  File& file = files_.find(base)->second;
  while (!file.chunks.empty() &&
         file.chunks.front().offset + file.chunks.front().length <= file.cursor) {
    file.chunks.pop_front();
    --heldChunks_;
  }
  const platform::SteadyTime now = clock_.SteadyNow();
  if (!file.chunks.empty()) {
    const Chunk& front = file.chunks.front();
    if (front.offset <= file.cursor) {
      file.waitingSince.reset();
      // A chunk beyond the servers' limit goes in parts; the next part starts
      // inside it.
      return Pending{
          base,
          {file.cursor,
           std::min(front.offset + front.length - file.cursor, publisher_->MaxDataBytes()),
           front.received, front.arrived}};
    }
    // Chunks are reported in file order: bytes before the first one reported
    // will never be, and go out as pieces at once.
    return Pending{
        base, {file.cursor, std::min(front.offset - file.cursor, PieceBytes()), {}}, true};
  }
  if (file.cursor >= file.size)
    return std::nullopt;
  const bool closed = file.finished || siteOrder_[file.site].size() > 1;
  if (!closed) {
    if (!file.waitingSince)
      file.waitingSince = now;
    if (now - *file.waitingSince < options_.chunkGrace)
      return std::nullopt;
  }
  return Pending{base, {file.cursor, std::min(file.size - file.cursor, PieceBytes()), {}}, true};
}

bool Forwarder::PublishOne(bool& sent, std::string& failure) {
  sent = false;
  if (siteOrder_.empty())
    return true;
  // One message of each site with work per round, so a busy site cannot hold
  // back the others; one message of a site at a time, so that what the
  // stream holds of a site is always what came before its cursor and at most
  // the message in flight.
  std::vector<std::int32_t> sites;
  std::vector<OutgoingMessage> messages;
  std::deque<std::string> buffers;
  std::uint64_t bytes = 0;
  auto it = siteOrder_.upper_bound(nextSite_);
  for (std::size_t visited = 0;
       visited < siteOrder_.size() && messages.size() < options_.windowMessages &&
       bytes < options_.windowBytes;
       ++visited, ++it) {
    if (it == siteOrder_.end())
      it = siteOrder_.begin();
    const std::int32_t site = it->first;
    CheckDone(site);
    if (it->second.empty())
      continue;
    auto pending = pending_.find(site);
    if (pending == pending_.end()) {
      auto next = Next(it->second.front());
      if (!next)
        continue;
      pending = pending_.emplace(site, std::move(*next)).first;
    }
    OutgoingMessage message;
    if (!Prepare(pending->second, message, buffers.emplace_back())) {
      // Moved away or shorter than reported: the next listing judges it.
      pending_.erase(pending);
      buffers.pop_back();
      continue;
    }
    nextSite_ = site;
    bytes += message.data.size();
    sites.push_back(site);
    messages.push_back(std::move(message));
  }
  if (messages.empty())
    return true;
  if (saveBeforeSend_) {
    Save(true);
    saveBeforeSend_ = false;
  }
  std::vector<bool> acknowledged;
  const bool all = publisher_->PublishBatch(messages, acknowledged, failure);
  for (std::size_t i = 0; i < sites.size(); ++i) {
    if (i >= acknowledged.size() || !acknowledged[i])
      continue;  // sent again, unchanged, next round
    const auto pending = pending_.find(sites[i]);
    Acknowledged(pending->second);
    pending_.erase(pending);
    sent = true;
  }
  return all;
}

bool Forwarder::Prepare(Pending& pending, OutgoingMessage& message, std::string& bytes) {
  const File& file = files_.find(pending.base)->second;
  platform::FileStatus stat;
  bool read = false;
  // The finisher may rename the file between the two tries: .ip first.
  for (const bool finished : {false, true}) {
    const std::string path = PathOf(pending.base, finished);
    stat = platform::StatusOf(path);
    if (stat.exists &&
        platform::ReadFileRange(path, pending.chunk.offset, pending.chunk.length, bytes)) {
      read = true;
      break;
    }
  }
  if (!read)
    return false;
  std::uint64_t length = bytes.size();
  if (pending.piece && !pending.cut) {
    // A piece is cut once, here, and then sent unchanged until acknowledged.
    const auto lineEnd = bytes.rfind('\n');
    if (length == PieceBytes() && lineEnd != std::string::npos)
      length = lineEnd + 1;
    pending.chunk.length = length;
    pending.chunk.received = stat.modified;
    pending.cut = true;
  }
  message.subject =
      options_.subjectPrefix + "." + options_.instance + "." + std::to_string(file.site);
  message.msgId =
      options_.instance + "/" + pending.base + "/" + std::to_string(pending.chunk.offset);
  message.site = file.site;
  message.file = pending.base;
  message.offset = pending.chunk.offset;
  message.received = Rfc3339(pending.chunk.received);
  message.data = std::string_view(bytes).substr(0, length);
  return true;
}

void Forwarder::Acknowledged(const Pending& pending) {
  auto found = files_.find(pending.base);
  if (found == files_.end())
    return;
  File& file = found->second;
  file.cursor = std::max(file.cursor, pending.chunk.offset + pending.chunk.length);
  file.size = std::max(file.size, file.cursor);
  file.waitingSince.reset();
  ++counters_.messages;
  counters_.bytes += pending.chunk.length;
  if (pending.piece)
    ++counters_.pieces;
  dirty_ = true;
}

void Forwarder::RememberGone(const std::string& base, std::uint64_t cursor) {
  if (cursor == 0)
    return;  // nothing acknowledged: a fresh adoption knows as much
  goneCursors_[base] = cursor;
  goneOrder_.push_back(base);
  while (goneOrder_.size() > kRememberedGone) {
    goneCursors_.erase(goneOrder_.front());
    goneOrder_.pop_front();
  }
}

void Forwarder::CheckDone(std::int32_t site) {
  auto& order = siteOrder_[site];
  while (!order.empty()) {
    File& file = files_.find(order.front())->second;
    if (pending_.contains(site))
      return;
    const bool closed = file.finished || order.size() > 1;
    if (!closed || file.cursor < file.size)
      return;
    // What is in the file now, not what was last seen: reports may be missing.
    const platform::FileStatus ip = platform::StatusOf(PathOf(order.front(), false));
    const platform::FileStatus dat = platform::StatusOf(PathOf(order.front(), true));
    file.size = std::max({file.size, ip.size, dat.size});
    if (file.cursor < file.size)
      return;
    file.done = true;
    heldChunks_ -= file.chunks.size();
    file.chunks.clear();
    order.erase(order.begin());
    // Durable before the site's next file starts (Send saves first): after a
    // crash, only the file in progress can be behind its stream.
    dirty_ = true;
    saveBeforeSend_ = true;
  }
}

void Forwarder::Save(bool now) noexcept {
  if (!dirty_)
    return;
  const platform::SteadyTime time = clock_.SteadyNow();
  if (!now && time - lastSave_ < kSaveInterval)
    return;
  try {
    Cursors cursors;
    for (const auto& [base, file] : files_)
      cursors.emplace(base, file.cursor);
    SaveCursors(options_.cursorPath, cursors);
    dirty_ = false;
    lastSave_ = time;
    saveFailed_ = false;
  } catch (const std::exception& failure) {
    lastSave_ = time;
    // Once until a save succeeds again: the cursors only lag, and the
    // stream's last messages set them right at the next start.
    if (!std::exchange(saveFailed_, true))
      ReportError(failure.what());
  }
}

void Forwarder::Failed(const std::string& failure) {
  const platform::SteadyTime now = clock_.SteadyNow();
  backOff_ = std::min(options_.maxBackOff, std::max(kFirstBackOff, backOff_ * 2));
  counters_.connected = false;
  ++counters_.failures;
  if (!outage_) {
    outage_ = true;
    outageReported_ = false;
    outageSince_ = now;
  }
  if (lastOutageReport_ && now - *lastOutageReport_ < options_.reportInterval)
    return;
  lastOutageReport_ = now;
  outageReported_ = true;
  Report(kTypeWarning, EventKind::kForwardOutage,
         "Forwarding to the NATS servers failed: " + failure +
             ". The records stay in the files and go out once the servers answer.");
}

void Forwarder::Recovered() {
  backOff_ = std::chrono::milliseconds{0};
  counters_.connected = true;
  if (!outage_)
    return;
  outage_ = false;
  if (outageReported_) {
    Report(kTypeInformation, EventKind::kForwardResumed,
           "Forwarding to the NATS servers resumed after " +
               Duration(clock_.SteadyNow() - outageSince_) + ".");
  }
}

void Forwarder::ReportError(std::string text) noexcept {
  try {
    if (!post_)
      return;
    post_([reporting = &reporting_, text = std::move(text)] {
      try {
        reporting->ErrorHandler(text, kLabel);
      } catch (...) {
      }
    });
  } catch (...) {
  }
}

void Forwarder::Report(std::int32_t type, EventKind kind, std::string text,
                       std::optional<std::int32_t> site) noexcept {
  try {
    if (!post_)
      return;
    post_([reporting = &reporting_, type, kind, site, text = std::move(text)] {
      try {
        reporting->LogEvent(type, kind, {text}, site);
      } catch (...) {
      }
    });
  } catch (...) {
  }
}

}  // namespace pbx::forward
