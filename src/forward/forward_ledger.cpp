#include "forward/forward_ledger.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

#include "capture/capture_name.hpp"
#include "core/reporting.hpp"
#include "core/text.hpp"
#include "platform/file_system.hpp"
#include "platform/plain_files.hpp"

namespace pbx::forward {
namespace {

constexpr std::chrono::milliseconds kFirstBackOff{250};
constexpr std::chrono::milliseconds kSaveInterval{1000};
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

platform::SteadyTime SteadyOf(const platform::Clock& clock,
                              std::chrono::system_clock::time_point wall) {
  using namespace std::chrono;
  const system_clock::time_point wallNow(
      duration_cast<system_clock::duration>(duration<double>(clock.UnixSeconds())));
  const auto age = std::max(wallNow - wall, system_clock::duration::zero());
  return clock.SteadyNow() - duration_cast<steady_clock::duration>(age);
}

ForwardLedger::ForwardLedger(Options options, const Cursors& cursors, platform::FileSystem& files,
                             const platform::Clock& clock)
    : options_(std::move(options)), fileSystem_(files), clock_(clock) {
  for (const auto& [base, cursor] : cursors) {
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

void ForwardLedger::ChunkReported(std::int32_t site, std::string_view base,
                                  const ReportedChunk& chunk) {
  auto found = files_.find(base);
  if (found == files_.end()) {
    Adopt(std::string(base), site);
    found = files_.find(base);
  }
  File& file = found->second;
  const std::uint64_t end = chunk.offset + chunk.length;
  file.size = std::max(file.size, end);
  if (end <= file.cursor || file.done)
    return;
  // All files together hold no more than the queue: the rest is read from
  // the files as pieces.
  if (heldChunks_ >= options_.maxQueued) {
    ++counters_.droppedReports;
    return;
  }
  file.chunks.push_back(chunk);
  ++heldChunks_;
}

void ForwardLedger::ReportsDropped(std::uint64_t count) noexcept {
  counters_.droppedReports += count;
}

void ForwardLedger::Adopt(const std::string& base, std::int32_t site) {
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

bool ForwardLedger::ScanDue() const {
  return !lastScan_ || clock_.SteadyNow() - *lastScan_ >= options_.scanInterval;
}

void ForwardLedger::Scan() {
  lastScan_ = clock_.SteadyNow();
  std::vector<std::string> names;
  try {
    names = fileSystem_.ListFiles(options_.dataFolder);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    return;  // the folder is away for now; nothing is judged gone
  }
  struct Seen {
    std::uint64_t size = 0;
    bool finished = false;
    std::chrono::system_clock::time_point modified;
  };
  std::map<std::string, Seen> listed;
  for (const std::string& name : names) {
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
  // New files, in name order (the site, then the time they were opened).
  for (const auto& [base, seen] : listed) {
    if (!files_.contains(base))
      Adopt(base, *SiteOfName(base));
    File& file = files_.find(base)->second;
    file.size = std::max(file.size, seen.size);
    file.finished = file.finished || seen.finished;
    if (!file.modifiedSteady || seen.modified != file.modified) {
      file.modified = seen.modified;
      file.modifiedSteady = SteadyOf(clock_, seen.modified);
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
      entries_.push_back({kTypeWarning, EventKind::kForwardFileMovedAway,
                          "Forwarding: the file " + base + " was moved away before " +
                              std::to_string(file.size - file.cursor) + " of its " +
                              std::to_string(file.size) +
                              " bytes were forwarded; they did not go out.",
                          file.site});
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

void ForwardLedger::Measure() {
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

std::vector<std::int32_t> ForwardLedger::SitesWithWork() const {
  std::vector<std::int32_t> sites;
  for (const auto& [site, order] : siteOrder_) {
    if (!order.empty())
      sites.push_back(site);
  }
  return sites;
}

std::string ForwardLedger::SubjectOf(std::int32_t site) const {
  return options_.subjectPrefix + "." + options_.instance + "." + std::to_string(site);
}

void ForwardLedger::GoOnAfter(std::int32_t site, const StoredPosition& last) {
  // The cursor file may lag behind the stream by what was acknowledged just
  // before the process ended: the stream's last message of the site says how
  // far it really got.
  const auto found = siteOrder_.find(site);
  if (found == siteOrder_.end())
    return;
  auto& order = found->second;
  const auto at = std::find(order.begin(), order.end(), last.file);
  if (at == order.end())
    return;
  for (auto before = order.begin(); before != at; ++before) {
    File& file = files_.find(*before)->second;
    file.cursor = std::max(file.cursor, file.size);
  }
  File& file = files_.find(last.file)->second;
  file.cursor = std::max(file.cursor, last.offset + last.length);
  file.size = std::max(file.size, file.cursor);
  dirty_ = true;
}

std::uint64_t ForwardLedger::PieceBytes(std::uint64_t maxDataBytes) const {
  return std::min<std::uint64_t>(options_.pieceBytes, maxDataBytes);
}

std::string ForwardLedger::PathOf(const std::string& base, bool finished) const {
  return options_.dataFolder + base + (finished ? ".dat" : ".ip");
}

std::optional<ForwardLedger::Pending> ForwardLedger::Next(const std::string& base,
                                                          std::uint64_t maxDataBytes) {
  File& file = files_.find(base)->second;
  while (!file.chunks.empty() &&
         file.chunks.front().offset + file.chunks.front().length <= file.cursor) {
    file.chunks.pop_front();
    --heldChunks_;
  }
  if (!file.chunks.empty()) {
    const ReportedChunk& front = file.chunks.front();
    if (front.offset <= file.cursor) {
      file.waitingSince.reset();
      // A chunk beyond the servers' limit goes in parts; the next part starts
      // inside it.
      return Pending{
          base,
          {file.cursor, std::min(front.offset + front.length - file.cursor, maxDataBytes),
           front.received, front.arrived}};
    }
    // Chunks are reported in file order: bytes before the first one reported
    // will never be, and go out as pieces at once.
    return Pending{
        base,
        {file.cursor, std::min(front.offset - file.cursor, PieceBytes(maxDataBytes)), {}},
        true};
  }
  if (file.cursor >= file.size)
    return std::nullopt;
  const bool closed = file.finished || siteOrder_[file.site].size() > 1;
  if (!closed) {
    const platform::SteadyTime now = clock_.SteadyNow();
    if (!file.waitingSince)
      file.waitingSince = now;
    if (now - *file.waitingSince < options_.chunkGrace)
      return std::nullopt;
  }
  return Pending{
      base, {file.cursor, std::min(file.size - file.cursor, PieceBytes(maxDataBytes)), {}}, true};
}

void ForwardLedger::NextBatch(std::uint64_t maxDataBytes, ForwardBatch& batch) {
  batch = {};
  if (siteOrder_.empty())
    return;
  // One message of each site with work per round, so a busy site cannot hold
  // back the others; one message of a site at a time, so that what the
  // stream holds of a site is always what came before its cursor and at most
  // the message in flight.
  std::uint64_t bytes = 0;
  auto it = siteOrder_.upper_bound(nextSite_);
  for (std::size_t visited = 0;
       visited < siteOrder_.size() && batch.messages.size() < options_.windowMessages &&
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
      auto next = Next(it->second.front(), maxDataBytes);
      if (!next)
        continue;
      pending = pending_.emplace(site, std::move(*next)).first;
    }
    OutgoingMessage message;
    if (!Prepare(pending->second, maxDataBytes, message, batch.buffers.emplace_back())) {
      // Moved away or shorter than reported: the next listing judges it.
      pending_.erase(pending);
      batch.buffers.pop_back();
      continue;
    }
    nextSite_ = site;
    bytes += message.data.size();
    batch.sites.push_back(site);
    batch.messages.push_back(std::move(message));
  }
  if (batch.messages.empty())
    return;
  batch.saveFirst = std::exchange(saveBeforeSend_, false);
}

bool ForwardLedger::Prepare(Pending& pending, std::uint64_t maxDataBytes, OutgoingMessage& message,
                            std::string& bytes) {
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
    if (length == PieceBytes(maxDataBytes) && lineEnd != std::string::npos)
      length = lineEnd + 1;
    pending.chunk.length = length;
    pending.chunk.received = stat.modified;
    pending.cut = true;
  }
  message.subject = SubjectOf(file.site);
  message.msgId =
      options_.instance + "/" + pending.base + "/" + std::to_string(pending.chunk.offset);
  message.site = file.site;
  message.file = pending.base;
  message.offset = pending.chunk.offset;
  message.received = Rfc3339(pending.chunk.received);
  message.data = std::string_view(bytes).substr(0, length);
  return true;
}

bool ForwardLedger::Answered(const ForwardBatch& batch, const std::vector<bool>& acknowledged) {
  bool any = false;
  for (std::size_t i = 0; i < batch.sites.size(); ++i) {
    if (i >= acknowledged.size() || !acknowledged[i])
      continue;  // sent again, unchanged, next round
    const auto pending = pending_.find(batch.sites[i]);
    if (pending == pending_.end())
      continue;
    Acknowledged(pending->second);
    pending_.erase(pending);
    any = true;
  }
  return any;
}

void ForwardLedger::Acknowledged(const Pending& pending) {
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

void ForwardLedger::RememberGone(const std::string& base, std::uint64_t cursor) {
  if (cursor == 0)
    return;  // nothing acknowledged: a fresh adoption knows as much
  goneCursors_[base] = cursor;
  goneOrder_.push_back(base);
  while (goneOrder_.size() > kRememberedGone) {
    goneCursors_.erase(goneOrder_.front());
    goneOrder_.pop_front();
  }
}

void ForwardLedger::CheckDone(std::int32_t site) {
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
    // Durable before the site's next file starts (the batch says to save
    // first): after a crash, only the file in progress can be behind its
    // stream.
    dirty_ = true;
    saveBeforeSend_ = true;
  }
}

void ForwardLedger::RoundFailed(const std::string& failure) {
  const platform::SteadyTime now = clock_.SteadyNow();
  backOff_ = std::min(options_.maxBackOff, std::max(kFirstBackOff, backOff_ * 2));
  lastFailure_ = now;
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
  entries_.push_back({kTypeWarning, EventKind::kForwardOutage,
                      "Forwarding to the NATS servers failed: " + failure +
                          ". The records stay in the files and go out once the servers answer."});
}

void ForwardLedger::RoundSucceeded() {
  backOff_ = std::chrono::milliseconds{0};
  counters_.connected = true;
  if (!outage_)
    return;
  outage_ = false;
  if (outageReported_) {
    entries_.push_back({kTypeInformation, EventKind::kForwardResumed,
                        "Forwarding to the NATS servers resumed after " +
                            Duration(clock_.SteadyNow() - outageSince_) + "."});
  }
}

platform::SteadyTime ForwardLedger::NextDeadline() const {
  if (backOff_ > std::chrono::milliseconds{0})
    return lastFailure_ + backOff_;
  const platform::SteadyTime now = clock_.SteadyNow();
  platform::SteadyTime next = lastScan_ ? *lastScan_ + options_.scanInterval : now;
  if (dirty_)
    next = std::min(next, lastSave_ ? *lastSave_ + kSaveInterval : now);
  for (const auto& [site, order] : siteOrder_) {
    if (order.empty())
      continue;
    // A grace already over was tried in the last batch and its bytes could
    // not be read: the next listing judges the file.
    const File& file = files_.find(order.front())->second;
    if (file.waitingSince && *file.waitingSince + options_.chunkGrace > now)
      next = std::min(next, *file.waitingSince + options_.chunkGrace);
  }
  return next;
}

bool ForwardLedger::SaveDue(bool force) const {
  if (!dirty_)
    return false;
  return force || !lastSave_ || clock_.SteadyNow() - *lastSave_ >= kSaveInterval;
}

Cursors ForwardLedger::CursorsToSave() const {
  Cursors cursors;
  for (const auto& [base, file] : files_)
    cursors.emplace(base, file.cursor);
  return cursors;
}

void ForwardLedger::Saved() {
  dirty_ = false;
  lastSave_ = clock_.SteadyNow();
  saveFailed_ = false;
}

bool ForwardLedger::SaveFailed() {
  lastSave_ = clock_.SteadyNow();
  return !std::exchange(saveFailed_, true);
}

std::vector<LedgerEntry> ForwardLedger::TakeEntries() {
  return std::exchange(entries_, {});
}

}  // namespace pbx::forward
