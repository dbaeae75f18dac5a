#include "capture/finalisation.hpp"

#include <exception>
#include <optional>
#include <string_view>
#include <vector>

#include "capture/output_files.hpp"
#include "core/reporting.hpp"
#include "core/text.hpp"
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

}  // namespace

Finaliser::Finaliser(platform::FileSystem& fso, Reporting& reporting, OutputFileTable& files,
                     const std::string& strDataPath)
    : fso_(fso), reporting_(reporting), files_(files), strDataPath_(strDataPath) {
  files_.Finisher().SetFinish(
      [this](const std::vector<std::string>& paths) { FinishFlushed(paths); });
}

Finaliser::~Finaliser() {
  files_.Finisher().SetFinish(nullptr);
}

void Finaliser::RenameFiles() noexcept {
  std::vector<std::string> names;
  try {
    names = fso_.ListFiles(strDataPath_);
  } catch (const std::exception& failure) {
    Report(failure);
    return;
  }
  bool changed = false;
  for (const std::string& name : names) {
    try {
      const std::optional<std::string> finished = FinishedName(name);
      if (!finished)
        continue;
      // A file still being flushed is finished once it is on disk.
      if (files_.Finisher().FinishWhenFlushed(strDataPath_ + name))
        continue;
      Finish(name, *finished);
      changed = true;
    } catch (const std::exception& failure) {
      Report(failure);
    }
  }
  if (changed)
    files_.Finisher().SyncFolder(strDataPath_, kRenameLabel);
}

void Finaliser::FinishFlushed(const std::vector<std::string>& paths) noexcept {
  bool changed = false;
  for (const std::string& path : paths) {
    try {
      if (!path.starts_with(strDataPath_))
        continue;
      const std::string name = path.substr(strDataPath_.size());
      const std::optional<std::string> finished = FinishedName(name);
      if (!finished)
        continue;
      Finish(name, *finished);
      changed = true;
    } catch (const std::exception& failure) {
      Report(failure);
    }
  }
  if (changed)
    files_.Finisher().SyncFolder(strDataPath_, kRenameLabel);
}

void Finaliser::Report(const std::exception& failure) noexcept {
  try {
    reporting_.ErrorHandler(DescriptionOf(failure), kRenameLabel);
  } catch (...) {
  }
}

void Finaliser::Finish(const std::string& name, const std::string& finishedName) {
  const std::string path = strDataPath_ + name;
  bool empty = false;
  try {
    empty = fso_.FileSize(path) == 0;
  } catch (const std::exception& failure) {
    // A size we cannot read must never cost data: such a file is kept, renamed.
    Report(failure);
  }
  if (empty) {
    fso_.ForceDelete(path);
  } else {
    fso_.RenameNoReplace(path, strDataPath_ + finishedName);
  }
}

void Finaliser::Rotate() noexcept {
  files_.CloseAllFiles();
  RenameFiles();
}

void Finaliser::FileTimerTick(std::int32_t lngFileInterval) noexcept {
  try {
    lngFileTicks += 1;
    if (lngFileTicks < lngFileInterval)
      return;
    lngFileTicks = -1;
    Rotate();
  } catch (const std::exception& failure) {
    reporting_.ErrorHandler(DescriptionOf(failure), kTimerLabel);
  }
}

}  // namespace pbx
