#include "capture/record_writer.hpp"

#include <exception>
#include <string_view>
#include <tuple>
#include <utility>

#include "capture/chunk_observer.hpp"
#include "capture/finalisation.hpp"
#include "capture/output_files.hpp"
#include "capture/site_framing.hpp"
#include "config/settings.hpp"
#include "core/reporting.hpp"
#include "core/run_time_error.hpp"

namespace pbx {

RecordWriter::RecordWriter(Reporting& reporting, OutputFileTable& files, Finaliser& finaliser,
                           const Settings& settings)
    : reporting_(reporting), files_(files), finaliser_(finaliser), settings_(settings) {}

void RecordWriter::WriteSiteData(std::string& strData, std::int32_t lngSite) noexcept {
  try {
    const SiteFraming framing = files_.Framing().Of(lngSite);
    const bool line = framing.framing == Framing::kLine;
    if (!line)
      CleanChunk(strData, framing.lowercase);
    if (CountChunk())
      finaliser_.Rotate();
    DropIfRemoved(lngSite);
    if (line)
      return WriteRecords(strData, lngSite, framing.lowercase);
    OpenIfNeeded(lngSite);
    Write(strData, lngSite);
  } catch (const std::exception& failure) {
    reporting_.ErrorHandler(DescriptionOf(failure), "DataArrival");
  }
}

void RecordWriter::WriteSiteChunks(std::span<const SiteChunk> chunks) noexcept {
  for (const SiteChunk& chunk : chunks) {
    try {
      const SiteFraming framing = files_.Framing().Of(chunk.lngSite);
      const bool line = framing.framing == Framing::kLine;
      if (CountChunk()) {
        // What came before the rotation is written before it, as it would
        // have been one chunk at a time.
        WritePending();
        finaliser_.Rotate();
      }
      if (line && files_.Framing().Held(chunk.lngSite)) {
        // A rotation waits for this site's record to end: where the chunk is
        // cut, and whether the file is finished, is WriteSiteData's to decide,
        // after what came before it.
        WritePending();
        DropIfRemoved(chunk.lngSite);
        WriteRecords(chunk.strData, chunk.lngSite, framing.lowercase);
        continue;
      }
      AddPending(chunk, framing);
    } catch (const std::exception& failure) {
      reporting_.ErrorHandler(DescriptionOf(failure), "DataArrival");
    }
  }
  WritePending();
}

// True when this chunk is the one before which the count-driven rotation
// comes.
bool RecordWriter::CountChunk() {
  if (settings_.intMaxCount <= 0)
    return false;
  lngRecordCount += 1;
  if (lngRecordCount < settings_.intMaxCount)
    return false;
  lngRecordCount = 0;
  return true;
}

// Cleans the chunk onto the end of its site's waiting text (a line-framed
// site's through its scanner, which thus stands where the waiting text ends).
// Throws for a site outside the table (the chunk is then lost, as
// WriteSiteData loses it).
void RecordWriter::AddPending(const SiteChunk& chunk, const SiteFraming& framing) {
  files_.IsOpen(chunk.lngSite);
  static_assert(std::tuple_size_v<decltype(pendingOf_)> == OutputFileTable::kLastIndex + 1);
  const bool line = framing.framing == Framing::kLine;
  std::uint16_t& slot = pendingOf_[static_cast<std::size_t>(chunk.lngSite)];
  if (slot == 0 && line) {
    // A line-framed chunk that leaves no text opens no file, so the site takes
    // its place among the others only with its first text.
    lines_.clear();
    files_.Framing().Scan(chunk.lngSite, chunk.strData, framing.lowercase, lines_);
    if (lines_.empty()) {
      WritePending();
      DropIfRemoved(chunk.lngSite);
      return;
    }
  }
  if (slot == 0) {
    if (pendingCount_ == pending_.size())
      pending_.emplace_back();
    PendingSite& fresh = pending_[pendingCount_++];
    fresh.lngSite = chunk.lngSite;
    fresh.line = line;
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
    files_.Framing().Scan(chunk.lngSite, chunk.strData, framing.lowercase, pending.text);
  } else {
    pending.text.append(chunk.strData);
    const std::size_t cleaned = CleanChunkInPlace(
        std::span<char>(pending.text).subspan(start, chunk.strData.size()), framing.lowercase);
    pending.text.resize(start + cleaned);
    pending.text.append(settings_.strLineEnd);
  }
  pending.ends.push_back(pending.text.size());
}

// Each site's waiting chunks, the sites in the order their first chunk came,
// which is the order in which one chunk at a time would have opened their
// files.
void RecordWriter::WritePending() {
  const std::size_t count = std::exchange(pendingCount_, 0);
  for (std::size_t index = 0; index < count; ++index)
    pendingOf_[static_cast<std::size_t>(pending_[index].lngSite)] = 0;
  for (std::size_t index = 0; index < count; ++index)
    WritePendingSite(pending_[index]);
}

// WriteSiteData's steps after the count, for all the site's waiting chunks:
// one write for every chunk from the first that has an open file on, and
// after a failed write one write for each chunk that follows the one it
// failed in.
void RecordWriter::WritePendingSite(const PendingSite& pending) {
  const std::int32_t lngSite = pending.lngSite;
  const std::string_view text = pending.text;
  std::size_t next = 0;
  bool gather = true;
  while (next < pending.ends.size()) {
    const std::size_t begin = next == 0 ? 0 : pending.ends[next - 1];
    const std::size_t end = gather ? pending.ends.back() : pending.ends[next];
    try {
      DropIfRemoved(lngSite);
      if (pending.line && begin == end) {
        // A line-framed chunk without text, written on its own, opens no file.
        ++next;
        continue;
      }
      OpenIfNeeded(lngSite);
      const std::size_t first = next;
      std::size_t written = 0;
      std::uint64_t offset = 0;
      try {
        files_.Append(lngSite, text.substr(begin, end - begin), written, offset);
      } catch (const std::exception&) {
        // The chunk the failure came in is the first one not written whole.
        while (next + 1 < pending.ends.size() && pending.ends[next] <= begin + written)
          ++next;
        gather = false;
        Observe(pending, first, next, offset);
        throw;
      }
      next = gather ? pending.ends.size() : next + 1;
      Observe(pending, first, next, offset);
    } catch (const std::exception& failure) {
      reporting_.ErrorHandler(DescriptionOf(failure), "DataArrival");
      ++next;
    }
  }
}

// Tells the observer of chunks `first` to `last` (not included) of `pending`,
// which went into the file whole from `offset` on, each with its own offset,
// in order. A chunk of no bytes is not told of, as Write tells of none.
void RecordWriter::Observe(const PendingSite& pending, std::size_t first, std::size_t last,
                           std::uint64_t offset) {
  if (!observer_ || first == last)
    return;
  const std::string& path = files_.OpenPath(pending.lngSite);
  const auto received = std::chrono::system_clock::now();
  const std::size_t base = first == 0 ? 0 : pending.ends[first - 1];
  for (std::size_t index = first; index < last; ++index) {
    const std::size_t begin = index == 0 ? 0 : pending.ends[index - 1];
    const std::size_t length = pending.ends[index] - begin;
    if (length > 0)
      observer_->ChunkWritten({pending.lngSite, path, offset + (begin - base), length, received});
  }
}

void RecordWriter::OpenIfNeeded(std::int32_t lngSite) {
  if (!files_.IsOpen(lngSite) && !files_.CreateOutputFile(lngSite)) {
    throw SystemError("Failed to create temporary output file for site: " +
                      std::to_string(lngSite));
  }
}

void RecordWriter::DropIfRemoved(std::int32_t lngSite) {
  if (!files_.OpenFileRemoved(lngSite))
    return;
  // Closed (which reports the removal), so this chunk goes to a new file where
  // one can be made, rather than after what was removed.
  try {
    files_.CloseSiteFile(lngSite, "DataArrival");
  } catch (const std::exception& failure) {
    reporting_.ErrorHandler(DescriptionOf(failure), "DataArrival");
  }
}

void RecordWriter::Write(const std::string& strData, std::int32_t lngSite) {
  std::string_view record = strData;
  if (!settings_.strLineEnd.empty()) {
    record_.assign(strData).append(settings_.strLineEnd);
    record = record_;
  }
  WriteTold(lngSite, record);
}

// One write of `text` to the site's open file, the observer told of it.
void RecordWriter::WriteTold(std::int32_t lngSite, std::string_view text) {
  const std::uint64_t offset = files_.Write(lngSite, text);
  if (observer_ && !text.empty()) {
    observer_->ChunkWritten(
        {lngSite, files_.OpenPath(lngSite), offset, text.size(), std::chrono::system_clock::now()});
  }
}

void RecordWriter::WriteRecords(std::string_view strData, std::int32_t lngSite, bool lowercase) {
  SiteFramingTable& framing = files_.Framing();
  lines_.clear();
  const LineScanEnds ends = framing.Scan(lngSite, strData, lowercase, lines_);
  std::string_view text = lines_;
  if (framing.Held(lngSite) && files_.IsOpen(lngSite)) {
    framing.Waited(lngSite, text.size());
    const bool overdue = !ends.first && framing.Overdue(lngSite);
    if (ends.first || overdue) {
      const std::size_t cut = ends.first.value_or(text.size());
      if (cut > 0)
        WriteTold(lngSite, text.substr(0, cut));
      finaliser_.FinishSiteFile(lngSite);
      text.remove_prefix(cut);
      if (text.empty())
        framing.FileEnded(lngSite);
    }
  }
  if (text.empty())
    return;
  OpenIfNeeded(lngSite);
  WriteTold(lngSite, text);
}

void RecordWriter::EndSiteRecord(std::int32_t lngSite) noexcept {
  try {
    SiteFramingTable& framing = files_.Framing();
    // Ended first: whatever fails below, the next connection begins a record.
    const bool unended = framing.EndStream(lngSite);
    if (!unended && !framing.Held(lngSite))
      return;
    DropIfRemoved(lngSite);
    // Text in a file already finished (a wait that was overdue) keeps it.
    if (!files_.IsOpen(lngSite))
      return;
    if (unended)
      WriteTold(lngSite, "\r\n");
    // The record a rotation waited for has ended.
    if (framing.Held(lngSite))
      finaliser_.FinishSiteFile(lngSite);
  } catch (const std::exception& failure) {
    reporting_.ErrorHandler(DescriptionOf(failure), "DataArrival");
  }
}

}  // namespace pbx
