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

constexpr std::chrono::milliseconds kSaveInterval{1000};
// Files judged moved away whose acknowledged bytes are remembered: enough for
// the chunk reports still queued for them when they went.
constexpr std::size_t kRememberedGone = 1024;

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
    : options_(std::move(options)),
      fileSystem_(files),
      clock_(clock),
      outages_(options_.maxBackOff, options_.reportInterval) {
  for (const auto& [base, cursor] : cursors) {
    const auto site = SiteOfName(base);
    if (!site)
      continue;
    File file;
    file.site = *site;
    file.cursor = cursor.bytes;
    file.sent = cursor.bytes;
    file.size = cursor.bytes;
    file.ended = cursor.ended;
    file.done = cursor.ended;
    file.resend.assign(cursor.resend.begin(), cursor.resend.end());
    for (const ByteSpan& span : cursor.resend)
      file.size = std::max(file.size, span.offset + span.length);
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
  if (end <= file.cursor || file.done || file.ended)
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
    file.sent = gone->second;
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
    auto& order = siteOrder_[file.site];
    const bool inOrder = std::find(order.begin(), order.end(), base) != order.end();
    if (!file.done && (file.cursor < file.size || !file.resend.empty()) && !inOrder) {
      order.push_back(base);
    } else if (!file.done && !inOrder && file.finished && file.cursor >= file.size) {
      // Acknowledged whole before a restart, or finished since: its end goes.
      auto& due = endsDue_[file.site];
      if (std::find(due.begin(), due.end(), base) == due.end())
        due.push_back(base);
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
    auto& due = endsDue_[file.site];
    due.erase(std::remove(due.begin(), due.end(), base), due.end());
    auto& flight = inFlight_[file.site];
    for (std::size_t i = 0; i < flight.size(); ++i) {
      if (flight[i].base == base) {
        DropInFlight(file.site, i);
        break;
      }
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
  for (const auto& [site, due] : endsDue_) {
    if (!due.empty() && std::find(sites.begin(), sites.end(), site) == sites.end())
      sites.push_back(site);
  }
  std::sort(sites.begin(), sites.end());
  return sites;
}

std::string ForwardLedger::SubjectOf(std::int32_t site) const {
  return options_.subjectPrefix + "." + options_.instance + "." + std::to_string(site);
}

void ForwardLedger::GoOnAfter(std::int32_t site, const StoredPosition& last) {
  // The cursor file may lag behind the stream by what was acknowledged just
  // before the process ended: the stream's last message of the site says how
  // far it really got.
  if (last.end) {
    // The file's end is stored: so is every byte of it and of its site's
    // files before it.
    if (const auto found = files_.find(last.file); found != files_.end()) {
      File& file = found->second;
      file.ended = true;
      file.done = true;
      auto& due = endsDue_[site];
      due.erase(std::remove(due.begin(), due.end(), last.file), due.end());
    }
  }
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
    file.sent = std::max(file.sent, file.cursor);
  }
  File& file = files_.find(last.file)->second;
  file.cursor = std::max(file.cursor, last.offset + last.length);
  file.sent = std::max(file.sent, file.cursor);
  file.size = std::max(file.size, file.cursor);
  dirty_ = true;
}

std::uint64_t ForwardLedger::PieceBytes(std::uint64_t maxDataBytes) const {
  return std::min<std::uint64_t>(options_.pieceBytes, MessageBytes(maxDataBytes));
}

std::uint64_t ForwardLedger::MessageBytes(std::uint64_t maxDataBytes) const {
  return std::max<std::uint64_t>(1, std::min(options_.messageBytes, maxDataBytes));
}

std::string ForwardLedger::MsgIdOf(const Pending& pending) const {
  return options_.instance + "/" + pending.base + "/" +
         (pending.end ? std::string("end") : std::to_string(pending.chunk.offset));
}

std::string ForwardLedger::PathOf(const std::string& base, bool finished) const {
  return options_.dataFolder + base + (finished ? ".dat" : ".ip");
}

std::optional<ForwardLedger::Pending> ForwardLedger::Form(std::int32_t site,
                                                          std::uint64_t maxDataBytes) {
  CheckDone(site);
  // An end due goes first: its file was acknowledged whole, so it follows
  // the file's last bytes in the stream, whatever else of the site is in
  // flight.
  if (auto due = endsDue_.find(site); due != endsDue_.end()) {
    const auto& flight = inFlight_[site];
    for (const std::string& base : due->second) {
      const File& file = files_.find(base)->second;
      if (!file.finished)
        continue;
      const bool inFlight = std::any_of(flight.begin(), flight.end(),
                                        [&](const Pending& p) { return p.end && p.base == base; });
      if (!inFlight)
        return Pending{base, {file.size, 0, {}, {}}, false, true, true};
    }
  }
  auto& order = siteOrder_[site];
  if (order.empty())
    return std::nullopt;
  return Next(order.front(), maxDataBytes);
}

std::optional<ForwardLedger::Pending> ForwardLedger::Next(const std::string& base,
                                                          std::uint64_t maxDataBytes) {
  File& file = files_.find(base)->second;
  if (!file.resend.empty()) {
    // Saved in flight: again exactly as it went.
    const ByteSpan span = file.resend.front();
    file.resend.pop_front();
    return Pending{base, {span.offset, span.length, file.modified, {}}, true, true};
  }
  while (!file.chunks.empty() &&
         file.chunks.front().offset + file.chunks.front().length <= file.cursor) {
    file.chunks.pop_front();
    --heldChunks_;
  }
  const std::uint64_t start = file.sent;
  const std::uint64_t limit = MessageBytes(maxDataBytes);
  // The first reported chunk with bytes not yet in a message.
  auto chunk = std::find_if(file.chunks.begin(), file.chunks.end(),
                            [&](const ReportedChunk& c) { return c.offset + c.length > start; });
  if (chunk != file.chunks.end()) {
    if (chunk->offset <= start) {
      file.waitingSince.reset();
      // The chunks that wait together, joined up to the limit; one beyond it
      // goes in parts, the next starting inside it. The message carries the
      // first chunk's time.
      std::uint64_t end = chunk->offset + chunk->length;
      for (auto next = std::next(chunk);
           next != file.chunks.end() && next->offset <= end && end - start < limit; ++next) {
        end = std::max(end, next->offset + next->length);
      }
      return Pending{base, {start, std::min(end - start, limit), chunk->received, chunk->arrived}};
    }
    // Chunks are reported in file order: bytes before the first one reported
    // will never be, and go out as pieces at once.
    return Pending{
        base, {start, std::min(chunk->offset - start, PieceBytes(maxDataBytes)), {}}, true};
  }
  if (start >= file.size)
    return std::nullopt;
  const bool closed = file.finished || siteOrder_[file.site].size() > 1;
  if (!closed) {
    const platform::SteadyTime now = clock_.SteadyNow();
    if (!file.waitingSince)
      file.waitingSince = now;
    if (now - *file.waitingSince < options_.chunkGrace)
      return std::nullopt;
  }
  return Pending{base, {start, std::min(file.size - start, PieceBytes(maxDataBytes)), {}}, true};
}

void ForwardLedger::DropInFlight(std::int32_t site, std::size_t from) {
  auto& flight = inFlight_[site];
  for (std::size_t i = from; i < flight.size(); ++i) {
    const auto found = files_.find(flight[i].base);
    if (found != files_.end() && !flight[i].end)
      found->second.sent = std::min(found->second.sent, flight[i].chunk.offset);
  }
  flight.erase(flight.begin() + static_cast<std::ptrdiff_t>(from), flight.end());
}

void ForwardLedger::NextBatch(std::uint64_t maxDataBytes, ForwardBatch& batch) {
  batch = {};
  std::vector<std::int32_t> sites;
  for (const auto& [site, order] : siteOrder_) {
    if (!order.empty() || !inFlight_[site].empty() || !endsDue_[site].empty())
      sites.push_back(site);
  }
  for (const auto& [site, due] : endsDue_) {
    if (!due.empty() && std::find(sites.begin(), sites.end(), site) == sites.end())
      sites.push_back(site);
  }
  if (sites.empty())
    return;
  std::sort(sites.begin(), sites.end());
  // Turns of one message per site, so a busy site cannot hold back the
  // others; the first turn starts after the site served first last time.
  const auto first = std::upper_bound(sites.begin(), sites.end(), nextSite_);
  std::rotate(sites.begin(), first, sites.end());
  nextSite_ = sites.front();
  std::map<std::int32_t, std::size_t> placed;  // messages in flight put in the batch
  std::uint64_t bytes = 0;
  const auto full = [&] {
    return batch.messages.size() >= options_.windowMessages || bytes >= options_.windowBytes;
  };
  for (std::size_t turn = 0; turn < options_.siteWindow && !full(); ++turn) {
    bool any = false;
    for (const std::int32_t site : sites) {
      if (full())
        break;
      auto& flight = inFlight_[site];
      std::size_t& index = placed[site];
      if (index >= flight.size()) {
        if (flight.size() >= options_.siteWindow)
          continue;
        auto next = Form(site, maxDataBytes);
        if (!next)
          continue;
        flight.push_back(std::move(*next));
      }
      OutgoingMessage message;
      Pending& pending = flight[index];
      if (!Prepare(pending, maxDataBytes, message, batch.buffers.emplace_back())) {
        // Moved away or shorter than reported: the next listing judges it.
        batch.buffers.pop_back();
        DropInFlight(site, index);
        continue;
      }
      if (!pending.end) {
        File& file = files_.find(pending.base)->second;
        file.sent = std::max(file.sent, pending.chunk.offset + pending.chunk.length);
      }
      ++index;
      any = true;
      bytes += message.data.size();
      batch.sites.push_back(site);
      batch.messages.push_back(std::move(message));
    }
    if (!any)
      break;
  }
  if (batch.messages.empty())
    return;
  batch.saveFirst = std::exchange(saveBeforeSend_, false);
}

bool ForwardLedger::Prepare(Pending& pending, std::uint64_t maxDataBytes, OutgoingMessage& message,
                            std::string& bytes) {
  const File& file = files_.find(pending.base)->second;
  message.subject = SubjectOf(file.site);
  message.msgId = MsgIdOf(pending);
  message.site = file.site;
  message.file = pending.base;
  if (pending.end) {
    message.offset = pending.chunk.offset;
    message.end = pending.chunk.offset;
    return true;
  }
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
  if (length < pending.chunk.length)
    return false;  // the file is shorter than the message once formed
  message.offset = pending.chunk.offset;
  message.received = Rfc3339(pending.chunk.received);
  message.data = std::string_view(bytes).substr(0, pending.chunk.length);
  return true;
}

bool ForwardLedger::Answered(const ForwardBatch& batch, const std::vector<bool>& acknowledged) {
  bool any = false;
  std::map<std::int32_t, bool> broken;  // a site's message went unacknowledged
  for (std::size_t i = 0; i < batch.sites.size(); ++i) {
    const std::int32_t site = batch.sites[i];
    if (broken[site])
      continue;
    if (i >= acknowledged.size() || !acknowledged[i]) {
      // This one and every later one of the site go again, unchanged: the
      // stream may hold a later one without this one.
      broken[site] = true;
      saveBeforeSend_ = true;
      dirty_ = true;
      continue;
    }
    auto& flight = inFlight_[site];
    if (flight.empty() || MsgIdOf(flight.front()) != batch.messages[i].msgId)
      continue;  // dropped meanwhile
    Acknowledged(flight.front());
    flight.pop_front();
    any = true;
  }
  return any;
}

void ForwardLedger::Acknowledged(const Pending& pending) {
  auto found = files_.find(pending.base);
  if (found == files_.end())
    return;
  File& file = found->second;
  dirty_ = true;
  if (pending.end) {
    file.ended = true;
    file.done = true;
    auto& due = endsDue_[file.site];
    due.erase(std::remove(due.begin(), due.end(), pending.base), due.end());
    ++counters_.ends;
    return;
  }
  file.cursor = std::max(file.cursor, pending.chunk.offset + pending.chunk.length);
  file.size = std::max(file.size, file.cursor);
  file.sent = std::max(file.sent, file.cursor);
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
    const auto& flight = inFlight_[site];
    if (std::any_of(flight.begin(), flight.end(),
                    [&](const Pending& p) { return !p.end && p.base == order.front(); }))
      return;
    const bool closed = file.finished || order.size() > 1;
    if (!closed || file.cursor < file.size || !file.resend.empty())
      return;
    // What is in the file now, not what was last seen: reports may be missing.
    const platform::FileStatus ip = platform::StatusOf(PathOf(order.front(), false));
    const platform::FileStatus dat = platform::StatusOf(PathOf(order.front(), true));
    file.size = std::max({file.size, ip.size, dat.size});
    file.finished = file.finished || dat.exists;
    if (file.cursor < file.size)
      return;
    heldChunks_ -= file.chunks.size();
    file.chunks.clear();
    // Its end goes once it is finished; the site's next file need not wait.
    if (!file.ended)
      endsDue_[site].push_back(order.front());
    order.erase(order.begin());
    // Durable before the site's next file starts (the batch says to save
    // first): after a crash, only the file in progress can be behind its
    // stream.
    dirty_ = true;
    saveBeforeSend_ = true;
  }
}

void ForwardLedger::RoundFailed(const std::string& failure) {
  counters_.connected = false;
  ++counters_.failures;
  if (!outages_.Failed(clock_.SteadyNow()))
    return;
  entries_.push_back({kTypeWarning, EventKind::kForwardOutage,
                      "Forwarding to the NATS servers failed: " + failure +
                          ". The records stay in the files and go out once the servers answer."});
}

void ForwardLedger::RoundSucceeded() {
  counters_.connected = true;
  if (const auto lasted = outages_.Succeeded(clock_.SteadyNow())) {
    entries_.push_back(
        {kTypeInformation, EventKind::kForwardResumed,
         "Forwarding to the NATS servers resumed after " + SecondsText(*lasted) + "."});
  }
}

platform::SteadyTime ForwardLedger::NextDeadline() const {
  if (outages_.BackOff() > std::chrono::milliseconds{0})
    return outages_.LastFailure() + outages_.BackOff();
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
    cursors.emplace(base, Cursor{file.cursor, file.ended,
                                 std::vector<ByteSpan>(file.resend.begin(), file.resend.end())});
  for (const auto& [site, flight] : inFlight_) {
    for (const Pending& pending : flight) {
      if (!pending.end)
        cursors[pending.base].resend.push_back({pending.chunk.offset, pending.chunk.length});
    }
  }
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
