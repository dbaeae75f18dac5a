#include "capture/rotation.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string_view>
#include <vector>

#include "capture/output_files.hpp"
#include "core/reporting.hpp"
#include "core/text.hpp"
#include "health/site_health.hpp"
#include "platform/file_system.hpp"

namespace pbx {
namespace {

constexpr std::string_view kRenameLabel = "RenameFiles";
constexpr std::string_view kTimerLabel = "CreateOutputFile (Timer)";

// The name a file is finished under, when it is one the pass finishes: the
// text after its last dot reads "ip" in any case, and the finished name is the
// text before that dot followed by ".dat".
std::optional<std::string> FinishedName(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || LowerAscii(name.substr(dot + 1)) != "ip")
    return std::nullopt;
  return std::string(name.substr(0, dot)) + ".dat";
}

// Whether `name` is a finished file: the text after its last dot reads "dat"
// in any case.
bool IsFinishedName(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && LowerAscii(name.substr(dot + 1)) == "dat";
}

}  // namespace

Rotation::Rotation(platform::FileSystem& fso, Reporting& reporting, OutputFileTable& files,
                   const std::string& dataFolder, SiteHealth& health)
    : fso_(fso), reporting_(reporting), files_(files), dataFolder_(dataFolder), health_(health) {
  files_.Finisher().SetFinish(
      [this](const std::vector<std::string>& paths) { FinishFlushed(paths); });
}

Rotation::~Rotation() {
  files_.Finisher().SetFinish(nullptr);
}

void Rotation::RenameFiles() noexcept {
  std::vector<std::string> names;
  try {
    names = fso_.ListFiles(dataFolder_);
  } catch (const std::exception& failure) {
    Report(failure);
    return;
  }
  bool changed = false;
  std::size_t finishedFiles = 0;
  // Files a rotation left open for a record's end are still being written.
  const std::vector<std::string> open = files_.HeldOpenPaths();
  for (const std::string& name : names) {
    try {
      const std::optional<std::string> finished = FinishedName(name);
      finishedFiles += !finished && IsFinishedName(name);
      if (!finished)
        continue;
      if (!open.empty() && std::find(open.begin(), open.end(), dataFolder_ + name) != open.end())
        continue;
      // A file still being flushed is finished once it is on disk.
      if (files_.Finisher().FinishWhenFlushed(dataFolder_ + name))
        continue;
      finishedFiles += Finish(name, *finished);
      changed = true;
    } catch (const std::exception& failure) {
      Report(failure);
    }
  }
  finishedFilesWaiting_ = finishedFiles;
  health_.FinishedFilesWaiting(finishedFilesWaiting_);
  if (changed)
    files_.Finisher().SyncFolder(dataFolder_, kRenameLabel);
}

void Rotation::FinishFlushed(const std::vector<std::string>& paths) noexcept {
  bool changed = false;
  std::size_t renamed = 0;
  for (const std::string& path : paths) {
    try {
      if (!path.starts_with(dataFolder_))
        continue;
      const std::string name = path.substr(dataFolder_.size());
      const std::optional<std::string> finished = FinishedName(name);
      if (!finished)
        continue;
      renamed += Finish(name, *finished);
      changed = true;
    } catch (const std::exception& failure) {
      Report(failure);
    }
  }
  if (renamed > 0) {
    // The files finished since the last pass's count wait beside those it saw.
    finishedFilesWaiting_ += renamed;
    health_.FinishedFilesWaiting(finishedFilesWaiting_);
  }
  if (changed)
    files_.Finisher().SyncFolder(dataFolder_, kRenameLabel);
}

void Rotation::Report(const std::exception& failure) noexcept {
  try {
    reporting_.ErrorHandler(DescriptionOf(failure), kRenameLabel);
  } catch (...) {
  }
}

bool Rotation::Finish(const std::string& name, const std::string& finishedName) {
  const std::string path = dataFolder_ + name;
  bool empty = false;
  try {
    empty = fso_.FileSize(path) == 0;
  } catch (const std::exception& failure) {
    // A size we cannot read must never cost data: such a file is kept, renamed.
    Report(failure);
  }
  if (empty) {
    fso_.ForceDelete(path);
    return false;
  }
  fso_.RenameNoReplace(path, dataFolder_ + finishedName);
  health_.FileFinished(finishedName);
  return true;
}

void Rotation::Rotate() noexcept {
  health_.Rotated();
  files_.CloseAllFiles(true);
  RenameFiles();
}

void Rotation::FinishSiteFile(std::int32_t site, std::string_view closeLabel) noexcept {
  const auto report = [this, closeLabel](const std::exception& failure) noexcept {
    try {
      reporting_.ErrorHandler(DescriptionOf(failure), closeLabel);
    } catch (...) {
    }
  };
  try {
    const std::string path = files_.OpenPath(site);
    if (path.empty())
      return;
    try {
      files_.CloseSiteFile(site, closeLabel);
    } catch (const std::exception& failure) {
      report(failure);
    }
    FinishFile(path);
  } catch (const std::exception& failure) {
    report(failure);
  }
}

void Rotation::FinishFile(const std::string& path) noexcept {
  try {
    // A file still in the finisher is finished once it is on disk; one flushed
    // at once (no worker) is finished now.
    if (!files_.Finisher().FinishWhenFlushed(path))
      FinishFlushed({path});
  } catch (const std::exception& failure) {
    Report(failure);
  }
}

void Rotation::FinishOverdueRecords() noexcept {
  if (!files_.Framing().AnyHeld())
    return;
  for (std::int32_t site = 0; site <= SiteFramingTable::kLastIndex; ++site) {
    if (files_.Framing().Overdue(site)) {
      FinishSiteFile(site);
      files_.Framing().FileEnded(site);
    }
  }
}

void Rotation::FileTimerTick(std::int32_t fileInterval) noexcept {
  try {
    fileTicks_ += 1;
    if (fileTicks_ < fileInterval)
      return;
    fileTicks_ = -1;
    Rotate();
  } catch (const std::exception& failure) {
    reporting_.ErrorHandler(DescriptionOf(failure), kTimerLabel);
  }
}

}  // namespace pbx
