#include "capture/output_files.hpp"

#include <algorithm>
#include <exception>
#include <optional>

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

}  // namespace

RunTimeError RemovedWhileOpen(std::int32_t site) {
  return SystemError("Output file of site " + std::to_string(site) +
                     " was removed while it was open");
}

OutputFileTable::OutputFileTable(platform::FileSystem& fso, platform::Clock& clock,
                                 Reporting& reporting, const SiteTable& sites,
                                 const std::string& dataFolder,
                                 std::chrono::milliseconds presenceCheckInterval,
                                 SiteHealth& health)
    : fso_(fso),
      clock_(clock),
      reporting_(reporting),
      sites_(sites),
      dataFolder_(dataFolder),
      presenceCheckInterval_(presenceCheckInterval),
      health_(health),
      finisher_(fso, reporting) {}

std::size_t OutputFileTable::Index(std::int32_t site) {
  if (site < 0 || site > kLastIndex)
    throw SubscriptOutOfRangeError();
  return static_cast<std::size_t>(site);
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

void OutputFileTable::LearnFolderNames() noexcept {
  try {
    for (const std::string& name : fso_.ListFiles(dataFolder_)) {
      if (const auto parts = ParseCaptureName(name))
        names_.Seen(*parts);
    }
    folderNamesLearnt_ = true;
  } catch (const std::exception&) {
    // Looked at again at the next file; the exclusive creation keeps every
    // name unique meanwhile.
  }
}

std::unique_ptr<platform::OutputStream> OutputFileTable::CreateNextFile(std::int32_t site,
                                                                        std::string& path) {
  if (!folderNamesLearnt_)
    LearnFolderNames();
  const platform::LocalInstant now = clock_.PreciseNow();
  const std::string stamp = CaptureStamp(now.time);
  const auto microsecond = static_cast<std::uint32_t>(std::clamp(now.microsecond, 0, 999999));
  const std::string none =
      "No file name left for site " + std::to_string(site) + " in the second " + stamp + ": ";
  for (int tried = 0; tried < kMostTakenNames; ++tried) {
    const std::optional<std::uint32_t> suffix = names_.Next(site, stamp, microsecond);
    if (!suffix)
      throw SystemError(none + "its last suffix, " + SuffixText(kLastSuffix) + ", is taken");
    // Taken before it is tried: a name the system refuses is not tried again.
    names_.Taken(site, stamp, *suffix);
    const std::string text = SuffixText(*suffix);
    path = dataFolder_ + CaptureFileName(site, now.time, text, kOpenExtension);
    // A name whose finished file exists could never be finished itself, and
    // one still in the finisher is about to be.
    if (finisher_.InFlight(path) ||
        fso_.FileExists(dataFolder_ + CaptureFileName(site, now.time, text, kFinishedExtension)))
      continue;
    if (auto stream = fso_.CreateForAppend(path))
      return stream;
  }
  throw SystemError(none + std::to_string(kMostTakenNames) + " names in a row are taken");
}

bool OutputFileTable::CreateOutputFile(std::int32_t site) noexcept {
  try {
    OpenOutputFile(site);
    return true;
  } catch (const std::exception& failure) {
    reporting_.ErrorHandler(DescriptionOf(failure), kCreateLabel);
    return false;
  }
}

void OutputFileTable::OpenOutputFile(std::int32_t site) {
  try {
    const std::size_t index = Index(site);
    if (fileOpen_[index] && streams_[index]) {
      // A closed stream must not stay flagged as open, whatever follows.
      fileOpen_[index] = false;
      health_.FileClosed(site);
      finisher_.Hand(openPath_[index], std::move(streams_[index]), kCreateLabel);
    }
    std::string path;
    auto stream = CreateNextFile(site, path);
    written_[index] = 0;
    streams_[index] = std::move(stream);
    openPath_[index] = std::move(path);
    fileOpen_[index] = true;
    health_.FileOpened(site, std::string_view(openPath_[index]).substr(dataFolder_.size()));
    lastPresenceCheck_[index] = std::chrono::steady_clock::now();  // it has just been made
  } catch (const std::exception&) {
    health_.OpenFailed(site);
    throw;
  }
}

void OutputFileTable::CloseAllFiles(bool atRecordEnds) noexcept {
  for (std::int32_t n = 0; n <= sites_.maxSite; ++n) {
    try {
      if (atRecordEnds && fileOpen_[Index(n)] && framing_.MidRecord(n)) {
        // The record's end finishes this file (RecordWriter), unless the wait
        // has lasted too long already.
        framing_.Hold(n);
        if (!framing_.Overdue(n))
          continue;
      }
      if (fileOpen_[Index(n)])
        framing_.FileEnded(n);
      CloseSiteFile(n, kCloseAllLabel);
    } catch (const std::exception& failure) {
      reporting_.ErrorHandler(DescriptionOf(failure), kCloseAllLabel);
    }
  }
}

void OutputFileTable::CloseSiteFile(std::int32_t site, std::string_view closeLabel) {
  const std::size_t index = Index(site);
  if (!fileOpen_[index])
    return;
  // Cleared first: a close that fails has still closed the stream.
  fileOpen_[index] = false;
  framing_.Released(site);
  health_.FileClosed(site);
  const bool removed = streams_[index]->Removed();
  finisher_.Hand(openPath_[index], std::move(streams_[index]), closeLabel);
  // What went to a file that lost its name is gone: never without a report.
  if (removed)
    throw RemovedWhileOpen(site);
}

bool OutputFileTable::IsOpen(std::int32_t site) const {
  return fileOpen_[Index(site)];
}

bool OutputFileTable::OpenFileRemoved(std::int32_t site) {
  const std::size_t index = Index(site);
  if (!fileOpen_[index])
    return false;
  const auto now = std::chrono::steady_clock::now();
  if (now - lastPresenceCheck_[index] < presenceCheckInterval_)
    return false;
  lastPresenceCheck_[index] = now;
  return streams_[index]->Removed();
}

std::uint64_t OutputFileTable::Write(std::int32_t site, std::string_view data) {
  std::size_t written = 0;
  std::uint64_t offset = 0;
  Append(site, data, written, offset);
  return offset;
}

const std::string& OutputFileTable::OpenPath(std::int32_t site) const {
  static const std::string none;
  const std::size_t index = Index(site);
  return fileOpen_[index] ? openPath_[index] : none;
}

std::vector<std::string> OutputFileTable::HeldOpenPaths() const {
  std::vector<std::string> paths;
  if (!framing_.AnyHeld())
    return paths;
  for (std::size_t index = 0; index < fileOpen_.size(); ++index) {
    if (fileOpen_[index] && framing_.Held(static_cast<std::int32_t>(index)))
      paths.push_back(openPath_[index]);
  }
  return paths;
}

void OutputFileTable::Append(std::int32_t site, std::string_view data, std::size_t& written,
                             std::uint64_t& offset) {
  written = 0;
  const std::size_t index = Index(site);
  if (!fileOpen_[index])
    throw SystemError("No open output file for site: " + std::to_string(site));
  offset = written_[index];
  try {
    streams_[index]->Append(data, written);
  } catch (...) {
    // Part of it may be in the file: the next offset is what the file holds.
    try {
      written_[index] = SizeOrZero(openPath_[index]);
    } catch (...) {
    }
    health_.WriteFailed(site);
    throw;
  }
  written_[index] = offset + data.size();
}

void OutputFileTable::CutBack(std::int32_t site, std::uint64_t size) {
  const std::size_t index = Index(site);
  if (!fileOpen_[index])
    throw SystemError("No open output file for site: " + std::to_string(site));
  streams_[index]->Truncate(size);
  written_[index] = size;
}

void OutputFileTable::ReleaseAll() noexcept {
  for (auto& stream : streams_)
    stream.reset();
}

}  // namespace pbx
