#include "capture/output_files.hpp"

#include <exception>

#include "capture/capture_name.hpp"
#include "config/site_table.hpp"
#include "core/numbers.hpp"
#include "core/reporting.hpp"
#include "core/run_time_error.hpp"
#include "platform/clock.hpp"

namespace pbx {
namespace {

constexpr std::string_view kCreateLabel = "CreateOutputFile";
constexpr std::string_view kCloseAllLabel = "CloseAllFiles";
// How often a suffix is drawn before a name is taken as it is.
constexpr int kSuffixDraws = 16;

}  // namespace

RunTimeError RemovedWhileOpen(std::int32_t lngSite) {
  return SystemError("Output file of site " + std::to_string(lngSite) +
                     " was removed while it was open");
}

OutputFileTable::OutputFileTable(platform::FileSystem& fso, platform::Clock& clock,
                                 platform::Random& random, Reporting& reporting,
                                 const SiteTable& sites, const std::string& strDataPath,
                                 std::chrono::milliseconds presenceCheckInterval,
                                 SiteHealth& health)
    : fso_(fso),
      clock_(clock),
      random_(random),
      reporting_(reporting),
      sites_(sites),
      strDataPath_(strDataPath),
      presenceCheckInterval_(presenceCheckInterval),
      health_(health),
      finisher_(fso, reporting) {}

std::size_t OutputFileTable::Index(std::int32_t lngSite) {
  if (lngSite < 0 || lngSite > kLastIndex)
    throw SubscriptOutOfRangeError();
  return static_cast<std::size_t>(lngSite);
}

std::uint64_t OutputFileTable::SizeOrZero(const std::string& path) noexcept {
  // Only the forwarder's offsets depend on it; a size the system will not give
  // must not cost the file.
  try {
    return fso_.FileSize(path);
  } catch (...) {
    return 0;
  }
}

std::string OutputFileTable::NewFilePath(std::int32_t lngSite) {
  const platform::LocalDateTime opened = clock_.Now();
  const auto path = [&](const std::string& suffix, std::string_view extension) {
    return strDataPath_ + CaptureFileName(lngSite, opened, suffix, extension);
  };
  // Two files of a site opened in one second differ only in the suffix. A name
  // whose finished file exists already could never be finished itself, and one
  // still in the finisher is about to be finished, so the suffix is drawn again
  // (an unfinished .ip of that name is appended to).
  const auto taken = [&](const std::string& suffix) {
    return fso_.FileExists(path(suffix, kFinishedExtension)) ||
           finisher_.InFlight(path(suffix, kOpenExtension));
  };
  std::string suffix = FileSuffix(random_.Next());
  for (int draw = 1; draw < kSuffixDraws && taken(suffix); ++draw) {
    suffix = FileSuffix(random_.Next());
  }
  return path(suffix, kOpenExtension);
}

bool OutputFileTable::CreateOutputFile(std::int32_t lngSite) noexcept {
  try {
    OpenOutputFile(lngSite);
    return true;
  } catch (const std::exception& failure) {
    reporting_.ErrorHandler(DescriptionOf(failure), kCreateLabel);
    return false;
  }
}

void OutputFileTable::OpenOutputFile(std::int32_t lngSite) {
  try {
    const std::size_t site = Index(lngSite);
    if (blnFileOpen[site] && tsOutput[site]) {
      // A closed stream must not stay flagged as open, whatever follows.
      blnFileOpen[site] = false;
      health_.FileClosed(lngSite);
      finisher_.Hand(openPath_[site], std::move(tsOutput[site]), kCreateLabel);
    }
    std::string path = NewFilePath(lngSite);
    auto stream = fso_.OpenForAppend(path);
    // An unfinished file of the same name is appended to, after what it holds.
    written_[site] = SizeOrZero(path);
    tsOutput[site] = std::move(stream);
    openPath_[site] = std::move(path);
    blnFileOpen[site] = true;
    health_.FileOpened(lngSite, std::string_view(openPath_[site]).substr(strDataPath_.size()));
    lastPresenceCheck_[site] = std::chrono::steady_clock::now();  // it has just been made
  } catch (const std::exception&) {
    health_.OpenFailed(lngSite);
    throw;
  }
}

void OutputFileTable::CloseAllFiles(bool atRecordEnds) noexcept {
  for (std::int32_t n = 0; n <= sites_.intMaxSite; ++n) {
    try {
      if (atRecordEnds && blnFileOpen[Index(n)] && framing_.MidRecord(n)) {
        // The record's end finishes this file (RecordWriter), unless the wait
        // has lasted too long already.
        framing_.Hold(n);
        if (!framing_.Overdue(n))
          continue;
      }
      if (blnFileOpen[Index(n)])
        framing_.FileEnded(n);
      CloseSiteFile(n, kCloseAllLabel);
    } catch (const std::exception& failure) {
      reporting_.ErrorHandler(DescriptionOf(failure), kCloseAllLabel);
    }
  }
}

void OutputFileTable::CloseSiteFile(std::int32_t lngSite, std::string_view closeLabel) {
  const std::size_t site = Index(lngSite);
  if (!blnFileOpen[site])
    return;
  // Cleared first: a close that fails has still closed the stream.
  blnFileOpen[site] = false;
  framing_.Released(lngSite);
  health_.FileClosed(lngSite);
  const bool removed = tsOutput[site]->Removed();
  finisher_.Hand(openPath_[site], std::move(tsOutput[site]), closeLabel);
  // What went to a file that lost its name is gone: never without a report.
  if (removed)
    throw RemovedWhileOpen(lngSite);
}

bool OutputFileTable::IsOpen(std::int32_t lngSite) const {
  return blnFileOpen[Index(lngSite)];
}

bool OutputFileTable::OpenFileRemoved(std::int32_t lngSite) {
  const std::size_t site = Index(lngSite);
  if (!blnFileOpen[site])
    return false;
  const auto now = std::chrono::steady_clock::now();
  if (now - lastPresenceCheck_[site] < presenceCheckInterval_)
    return false;
  lastPresenceCheck_[site] = now;
  return tsOutput[site]->Removed();
}

std::uint64_t OutputFileTable::Write(std::int32_t lngSite, std::string_view data) {
  std::size_t written = 0;
  std::uint64_t offset = 0;
  Append(lngSite, data, written, offset);
  return offset;
}

const std::string& OutputFileTable::OpenPath(std::int32_t lngSite) const {
  static const std::string none;
  const std::size_t site = Index(lngSite);
  return blnFileOpen[site] ? openPath_[site] : none;
}

std::vector<std::string> OutputFileTable::HeldOpenPaths() const {
  std::vector<std::string> paths;
  if (!framing_.AnyHeld())
    return paths;
  for (std::size_t site = 0; site < blnFileOpen.size(); ++site) {
    if (blnFileOpen[site] && framing_.Held(static_cast<std::int32_t>(site)))
      paths.push_back(openPath_[site]);
  }
  return paths;
}

void OutputFileTable::Append(std::int32_t lngSite, std::string_view data, std::size_t& written,
                             std::uint64_t& offset) {
  written = 0;
  const std::size_t site = Index(lngSite);
  if (!blnFileOpen[site])
    throw SystemError("No open output file for site: " + std::to_string(lngSite));
  offset = written_[site];
  try {
    tsOutput[site]->Append(data, written);
  } catch (...) {
    // Part of it may be in the file: the next offset is what the file holds.
    try {
      written_[site] = SizeOrZero(openPath_[site]);
    } catch (...) {
    }
    health_.WriteFailed(lngSite);
    throw;
  }
  written_[site] = offset + data.size();
}

void OutputFileTable::CutBack(std::int32_t lngSite, std::uint64_t size) {
  const std::size_t site = Index(lngSite);
  if (!blnFileOpen[site])
    throw SystemError("No open output file for site: " + std::to_string(lngSite));
  tsOutput[site]->Truncate(size);
  written_[site] = size;
}

void OutputFileTable::ReleaseAll() noexcept {
  for (auto& stream : tsOutput)
    stream.reset();
}

}  // namespace pbx
