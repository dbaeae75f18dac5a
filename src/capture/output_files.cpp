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

RunTimeError RemovedWhileOpen(std::int32_t site) {
  return SystemError("Output file of site " + std::to_string(site) +
                     " was removed while it was open");
}

OutputFileTable::OutputFileTable(platform::FileSystem& fso, platform::Clock& clock,
                                 platform::Random& random, Reporting& reporting,
                                 const SiteTable& sites, const std::string& dataFolder,
                                 std::chrono::milliseconds presenceCheckInterval,
                                 SiteHealth& health)
    : fso_(fso),
      clock_(clock),
      random_(random),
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

std::string OutputFileTable::NewFilePath(std::int32_t site) {
  const platform::LocalDateTime opened = clock_.Now();
  const auto path = [&](const std::string& suffix, std::string_view extension) {
    return dataFolder_ + CaptureFileName(site, opened, suffix, extension);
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
    std::string path = NewFilePath(site);
    auto stream = fso_.OpenForAppend(path);
    // An unfinished file of the same name is appended to, after what it holds.
    written_[index] = SizeOrZero(path);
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
