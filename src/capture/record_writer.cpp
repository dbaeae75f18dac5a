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
    CleanChunk(strData);
    if (settings_.intMaxCount > 0) {
      lngRecordCount += 1;
      if (lngRecordCount >= settings_.intMaxCount) {
        lngRecordCount = 0;
        finaliser_.Rotate();
      }
    }
    if (files_.OpenFileRemoved(lngSite))
      DropRemovedFile(lngSite);
    if (!files_.IsOpen(lngSite) && !files_.CreateOutputFile(lngSite)) {
      throw SystemError("Failed to create temporary output file for site: " +
                        std::to_string(lngSite));
    }
    Write(strData, lngSite);
  } catch (const std::exception& failure) {
    reporting_.ErrorHandler(DescriptionOf(failure), "DataArrival");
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

}  // namespace pbx
