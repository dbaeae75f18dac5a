#include "capture/record_writer.hpp"

#include <exception>
#include <string_view>

#include "capture/chunk_observer.hpp"
#include "capture/finalisation.hpp"
#include "capture/output_files.hpp"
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
    if (settings_.intMaxCount > 0) {
      lngRecordCount += 1;
      if (lngRecordCount >= settings_.intMaxCount) {
        lngRecordCount = 0;
        finaliser_.Rotate();
      }
    }
    if (files_.OpenFileRemoved(lngSite))
      DropRemovedFile(lngSite);
    if (line)
      return WriteRecords(strData, lngSite, framing.lowercase);
    OpenIfNeeded(lngSite);
    Write(strData, lngSite);
  } catch (const std::exception& failure) {
    reporting_.ErrorHandler(DescriptionOf(failure), "DataArrival");
  }
}

void RecordWriter::OpenIfNeeded(std::int32_t lngSite) {
  if (!files_.IsOpen(lngSite) && !files_.CreateOutputFile(lngSite)) {
    throw SystemError("Failed to create temporary output file for site: " +
                      std::to_string(lngSite));
  }
}

void RecordWriter::DropRemovedFile(std::int32_t lngSite) {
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
  const std::uint64_t offset = files_.Write(lngSite, record);
  if (observer_ && !record.empty()) {
    observer_->ChunkWritten({lngSite, files_.OpenPath(lngSite), offset, record.size(),
                             std::chrono::system_clock::now()});
  }
}

void RecordWriter::WriteRecords(std::string_view strData, std::int32_t lngSite, bool lowercase) {
  SiteFramingTable& framing = files_.Framing();
  lines_.clear();
  const LineScanEnds ends = framing.Scanner(lngSite).Scan(strData, lowercase, lines_);
  std::string_view text = lines_;
  if (framing.Held(lngSite) && files_.IsOpen(lngSite)) {
    framing.Waited(lngSite, text.size());
    const bool overdue = !ends.first && framing.Overdue(lngSite);
    if (ends.first || overdue) {
      const std::size_t cut = ends.first.value_or(text.size());
      if (cut > 0)
        files_.Write(lngSite, text.substr(0, cut));
      finaliser_.FinishSiteFile(lngSite);
      text.remove_prefix(cut);
    }
  }
  if (text.empty())
    return;
  OpenIfNeeded(lngSite);
  files_.Write(lngSite, text);
}

}  // namespace pbx
