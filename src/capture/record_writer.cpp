#include "capture/record_writer.hpp"

#include <algorithm>
#include <exception>
#include <string_view>
#include <tuple>
#include <utility>

#include "capture/chunk_observer.hpp"
#include "capture/output_files.hpp"
#include "capture/rotation.hpp"
#include "capture/site_framing.hpp"
#include "config/settings.hpp"
#include "core/reporting.hpp"
#include "core/run_time_error.hpp"

namespace pbx {
namespace {

constexpr std::string_view kArrivalLabel = "DataArrival";
constexpr std::string_view kCreateLabel = "CreateOutputFile";

// Just past the first record end in line-framed text, where CR and LF only
// ever end records: an LF, a CR LF, or a CR that something other than an LF
// follows. A CR at the very end may yet get its LF, so it ends nothing here.
std::optional<std::size_t> FirstRecordEnd(std::string_view text) {
  for (std::size_t at = text.find_first_of("\r\n"); at != std::string_view::npos;
       at = text.find_first_of("\r\n", at + 1)) {
    if (text[at] == '\n')
      return at + 1;
    if (at + 1 < text.size())
      return text[at + 1] == '\n' ? at + 2 : at + 1;
  }
  return std::nullopt;
}

}  // namespace

RecordWriter::RecordWriter(Reporting& reporting, OutputFileTable& files, Rotation& finaliser,
                           const Settings& settings, WriteOutage::Now now)
    : reporting_(reporting),
      files_(files),
      rotation_(finaliser),
      settings_(settings),
      outage_(reporting, std::move(now)) {}

void RecordWriter::WriteSiteData(std::string& text, std::int32_t site) noexcept {
  try {
    const SiteFraming framing = files_.Framing().Of(site);
    const bool line = framing.framing == Framing::kLine;
    if (!line)
      CleanChunk(text, framing.lowercase);
    if (CountChunk())
      rotation_.Rotate();
    DropIfRemoved(site);
    if (line)
      return WriteRecords(text, site, framing.lowercase);
    std::string_view record = text;
    if (!settings_.lineEnd.empty()) {
      record_.assign(text).append(settings_.lineEnd);
      record = record_;
    }
    const std::size_t end = record.size();
    Deliver(site, {record, {&end, 1}, std::nullopt, true});
  } catch (const std::exception& failure) {
    reporting_.ErrorHandler(DescriptionOf(failure), kArrivalLabel);
  }
}

void RecordWriter::WriteSiteChunks(std::span<const SiteChunk> chunks) noexcept {
  for (const SiteChunk& chunk : chunks) {
    try {
      const SiteFraming framing = files_.Framing().Of(chunk.site);
      const bool line = framing.framing == Framing::kLine;
      if (CountChunk()) {
        // What came before the rotation is written before it, as it would
        // have been one chunk at a time.
        WritePending();
        rotation_.Rotate();
      }
      if (line && files_.Framing().Held(chunk.site)) {
        // A rotation waits for this site's record to end: where the chunk is
        // cut, and whether the file is finished, is WriteSiteData's to decide,
        // after what came before it.
        WritePending();
        DropIfRemoved(chunk.site);
        WriteRecords(chunk.text, chunk.site, framing.lowercase);
        continue;
      }
      AddPending(chunk, framing);
    } catch (const std::exception& failure) {
      reporting_.ErrorHandler(DescriptionOf(failure), kArrivalLabel);
    }
  }
  WritePending();
}

bool RecordWriter::Holds(std::int32_t site) const noexcept {
  return site >= 0 && site <= WriteBacklog::kLastIndex && backlog_.Holds(site);
}

void RecordWriter::RetryHeld() noexcept {
  for (const std::int32_t site : backlog_.Sites()) {
    try {
      SiteFramingTable& framing = files_.Framing();
      const std::optional<bool> insideRecord = framing.FileEnd(site);
      const WriteBacklog::Held held = backlog_.Take(site);
      DropIfRemoved(site);
      Deliver(site, {held.text, held.ends, held.firstRecordEnd, !insideRecord.value_or(false)});
      if (!backlog_.Holds(site))
        framing.SetFileEnd(site, std::nullopt);
    } catch (const std::exception& failure) {
      reporting_.ErrorHandler(DescriptionOf(failure), kArrivalLabel);
    }
  }
  ReportHeld();
  outage_.Check(backlog_);
}

void RecordWriter::GiveUpHeld() noexcept {
  RetryHeld();
  for (const std::int32_t site : backlog_.Sites()) {
    try {
      const WriteBacklog::Held held = backlog_.Take(site);
      files_.Framing().SetFileEnd(site, std::nullopt);
      reporting_.ErrorHandler("Data of site " + std::to_string(site) +
                                  " held in memory could not be written before the stop: " +
                                  std::to_string(held.text.size()) + " bytes in " +
                                  std::to_string(held.ends.size()) + " chunks are lost",
                              kArrivalLabel);
    } catch (const std::exception&) {
      // The stop goes on whatever happens to one report.
    }
  }
  ReportHeld();
}

// True when this chunk is the one before which the count-driven rotation
// comes.
bool RecordWriter::CountChunk() {
  if (settings_.maxCount <= 0)
    return false;
  recordCount_ += 1;
  if (recordCount_ < settings_.maxCount)
    return false;
  recordCount_ = 0;
  return true;
}

// Cleans the chunk onto the end of its site's waiting text (a line-framed
// site's through its scanner, which thus stands where the waiting text ends).
// Throws for a site outside the table (the chunk is then lost, as
// WriteSiteData loses it).
void RecordWriter::AddPending(const SiteChunk& chunk, const SiteFraming& framing) {
  files_.IsOpen(chunk.site);
  static_assert(std::tuple_size_v<decltype(pendingOf_)> == OutputFileTable::kLastIndex + 1);
  const bool line = framing.framing == Framing::kLine;
  std::uint16_t& slot = pendingOf_[static_cast<std::size_t>(chunk.site)];
  bool startsRecord = true;
  LineScanEnds ends;
  if (slot == 0 && line) {
    // A line-framed chunk that leaves no text opens no file, so the site takes
    // its place among the others only with its first text.
    startsRecord = !files_.Framing().MidRecord(chunk.site);
    lines_.clear();
    ends = files_.Framing().Scan(chunk.site, chunk.text, framing.lowercase, lines_);
    if (lines_.empty()) {
      WritePending();
      DropIfRemoved(chunk.site);
      return;
    }
  }
  if (slot == 0) {
    if (pendingCount_ == pending_.size())
      pending_.emplace_back();
    PendingSite& fresh = pending_[pendingCount_++];
    fresh.site = chunk.site;
    fresh.line = line;
    fresh.startsRecord = startsRecord;
    fresh.firstRecordEnd = ends.first;
    fresh.text.clear();
    fresh.ends.clear();
    slot = static_cast<std::uint16_t>(pendingCount_);
    if (line) {
      fresh.text.swap(lines_);
      fresh.ends.push_back(fresh.text.size());
      return;
    }
  }
  PendingSite& pending = pending_[slot - 1];
  const std::size_t start = pending.text.size();
  if (line) {
    ends = files_.Framing().Scan(chunk.site, chunk.text, framing.lowercase, pending.text);
    if (!pending.firstRecordEnd && ends.first)
      pending.firstRecordEnd = start + *ends.first;
  } else {
    pending.text.append(chunk.text);
    const std::size_t cleaned = CleanChunkInPlace(
        std::span<char>(pending.text).subspan(start, chunk.text.size()), framing.lowercase);
    pending.text.resize(start + cleaned);
    pending.text.append(settings_.lineEnd);
  }
  pending.ends.push_back(pending.text.size());
}

// Each site's waiting chunks, the sites in the order their first chunk came,
// which is the order in which one chunk at a time would have opened their
// files.
void RecordWriter::WritePending() {
  const std::size_t count = std::exchange(pendingCount_, 0);
  for (std::size_t index = 0; index < count; ++index)
    pendingOf_[static_cast<std::size_t>(pending_[index].site)] = 0;
  for (std::size_t index = 0; index < count; ++index)
    WritePendingSite(pending_[index]);
}

// WriteSiteData's steps after the count, for all the site's waiting chunks in
// one write.
void RecordWriter::WritePendingSite(const PendingSite& pending) {
  try {
    DropIfRemoved(pending.site);
    Deliver(pending.site,
            {pending.text, pending.ends, pending.firstRecordEnd, pending.startsRecord});
  } catch (const std::exception& failure) {
    reporting_.ErrorHandler(DescriptionOf(failure), kArrivalLabel);
  }
}

void RecordWriter::WriteRecords(std::string_view text, std::int32_t site, bool lowercase) {
  SiteFramingTable& framing = files_.Framing();
  const bool startsRecord = !framing.MidRecord(site);
  lines_.clear();
  const LineScanEnds ends = framing.Scan(site, text, lowercase, lines_);
  const std::size_t end = lines_.size();
  Deliver(site, {lines_, {&end, 1}, ends.first, startsRecord});
}

// The piece goes to the site's file, or, while the site holds chunks or when
// the file fails, after what it holds.
void RecordWriter::Deliver(std::int32_t site, const Piece& piece) {
  if (backlog_.Holds(site))
    return Hold(site, piece, 0);
  SiteFramingTable& framing = files_.Framing();
  const bool line = framing.Of(site).framing == Framing::kLine;
  std::size_t begin = 0;
  if (line && framing.Held(site) && files_.IsOpen(site)) {
    framing.Waited(site, piece.text.size());
    const bool overdue = !piece.firstRecordEnd && framing.Overdue(site);
    if (piece.firstRecordEnd || overdue) {
      const std::size_t cut = piece.firstRecordEnd.value_or(piece.text.size());
      if (cut > 0 && !TryWrite(site, piece, 0, cut))
        return Hold(site, piece, 0);
      rotation_.FinishSiteFile(site);
      begin = cut;
      if (begin == piece.text.size())
        framing.FileEnded(site);
    }
  }
  if (line && begin == piece.text.size())
    return;
  if (!TryOpen(site) || !TryWrite(site, piece, begin, piece.text.size()))
    Hold(site, piece, begin);
}

bool RecordWriter::TryOpen(std::int32_t site) {
  if (files_.IsOpen(site))
    return true;
  try {
    files_.OpenOutputFile(site);
    return true;
  } catch (const std::exception& failure) {
    if (outage_.Failed(DescriptionOf(failure), kCreateLabel)) {
      reporting_.ErrorHandler(
          "Failed to create temporary output file for site: " + std::to_string(site),
          kArrivalLabel);
    }
    return false;
  }
}

// Bytes `begin` to `end` of the piece in one write; when that fails, the file
// is cut back to where it began, so that it never ends in part of a chunk.
bool RecordWriter::TryWrite(std::int32_t site, const Piece& piece, std::size_t begin,
                            std::size_t end) {
  std::size_t written = 0;
  std::uint64_t offset = 0;
  try {
    files_.Append(site, piece.text.substr(begin, end - begin), written, offset);
  } catch (const std::exception& failure) {
    outage_.Failed(DescriptionOf(failure), kArrivalLabel);
    if (written > 0) {
      try {
        files_.CutBack(site, offset);
      } catch (const std::exception& cut) {
        // The file keeps a part of a chunk that will be written again whole:
        // never without a report.
        reporting_.ErrorHandler(DescriptionOf(cut), kArrivalLabel);
      }
    }
    return false;
  }
  outage_.Wrote();
  Observe(site, piece, begin, end, offset);
  return true;
}

// Keeps the piece from `begin` on after what the site holds; past the
// backlog's bounds its chunks are dropped, and counted.
void RecordWriter::Hold(std::int32_t site, const Piece& piece, std::size_t begin) {
  const std::string_view rest = piece.text.substr(begin);
  std::vector<std::size_t> ends;
  for (const std::size_t end : piece.ends) {
    if (end > begin)
      ends.push_back(end - begin);
  }
  if (ends.empty())
    return;
  const bool first = !backlog_.Holds(site);
  const std::optional<std::size_t> recordEnd =
      begin == 0 ? piece.firstRecordEnd : FirstRecordEnd(rest);
  if (!backlog_.Add(site, rest, ends, recordEnd)) {
    outage_.Dropped(ends.size());
    return;
  }
  // The file ends where the held text begins: inside a record unless that
  // text begins one.
  if (first && files_.Framing().Of(site).framing == Framing::kLine)
    files_.Framing().SetFileEnd(site, !(begin > 0 || piece.startsRecord));
  ReportHeld();
}

void RecordWriter::ReportHeld() noexcept {
  files_.Health().WritesHeld(backlog_.Chunks(), backlog_.Bytes(), outage_.DroppedTotal());
}

// Tells the observer of the chunks in bytes `begin` to `end` of the piece,
// which went into the file whole from `offset` on, each with its own offset,
// in order. A chunk of no bytes is not told of.
void RecordWriter::Observe(std::int32_t site, const Piece& piece, std::size_t begin,
                           std::size_t end, std::uint64_t offset) {
  if (!observer_ || begin == end)
    return;
  const std::string& path = files_.OpenPath(site);
  const auto received = std::chrono::system_clock::now();
  std::size_t chunkBegin = 0;
  for (const std::size_t chunkEnd : piece.ends) {
    const std::size_t from = std::max(chunkBegin, begin);
    const std::size_t to = std::min(chunkEnd, end);
    chunkBegin = chunkEnd;
    if (from < to)
      observer_->ChunkWritten({site, path, offset + (from - begin), to - from, received});
  }
}

void RecordWriter::DropIfRemoved(std::int32_t site) {
  if (!files_.OpenFileRemoved(site))
    return;
  // Closed (which reports the removal), so this chunk goes to a new file where
  // one can be made, rather than after what was removed.
  try {
    files_.CloseSiteFile(site, kArrivalLabel);
  } catch (const std::exception& failure) {
    reporting_.ErrorHandler(DescriptionOf(failure), kArrivalLabel);
  }
}

void RecordWriter::EndSiteFile(std::int32_t site) noexcept {
  static constexpr std::string_view kCloseLabel = "Socket Close";
  EndSiteRecord(site);
  try {
    if (!files_.IsOpen(site))
      return;  // none, or the record a rotation waited for finished it
    if (files_.Framing().Of(site).finishOnClose && !backlog_.Holds(site)) {
      rotation_.FinishSiteFile(site, kCloseLabel);
      return;
    }
    const std::string path = files_.OpenPath(site);
    files_.CloseSiteFile(site, kCloseLabel);
    const std::size_t slash = path.find_last_of("/\\");
    files_.Health().FileWaiting(
        site, std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1));
  } catch (const std::exception& failure) {
    reporting_.ErrorHandler(DescriptionOf(failure), kCloseLabel);
  }
}

void RecordWriter::EndSiteRecord(std::int32_t site) noexcept {
  try {
    SiteFramingTable& framing = files_.Framing();
    // Ended first: whatever fails below, the next connection begins a record.
    const bool unended = framing.EndStream(site);
    if (!unended && !framing.Held(site))
      return;
    DropIfRemoved(site);
    // The end of a record that is held in memory goes after it there.
    const bool inMemory = backlog_.Holds(site);
    // Text in a file already finished (a wait that was overdue) keeps it.
    if (!inMemory && !files_.IsOpen(site))
      return;
    if (unended) {
      static constexpr std::string_view kRecordEnd = "\r\n";
      const std::size_t end = kRecordEnd.size();
      Deliver(site, {kRecordEnd, {&end, 1}, end, false});
    }
    // The record a rotation waited for has ended.
    if (!inMemory && framing.Held(site) && files_.IsOpen(site))
      rotation_.FinishSiteFile(site);
  } catch (const std::exception& failure) {
    reporting_.ErrorHandler(DescriptionOf(failure), kArrivalLabel);
  }
}

}  // namespace pbx
