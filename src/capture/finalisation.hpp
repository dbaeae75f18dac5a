#pragma once

#include <cstdint>
#include <string>

namespace pbx {

namespace platform {
class FileSystem;
}
class Reporting;
class OutputFileTable;

/// The finalisation pass and the rotation timer's tick.
class Finaliser {
 public:
  Finaliser(platform::FileSystem& fso, Reporting& reporting, OutputFileTable& files,
            const std::string& strDataPath);
  Finaliser(const Finaliser&) = delete;
  Finaliser& operator=(const Finaliser&) = delete;

  /// Renames every non-empty `.ip` file (extension compared lower-cased) in the
  /// data folder to `.dat`, deletes every empty one. Each failure is reported
  /// under "RenameFiles" and the pass goes on as far as it can. Never throws.
  void RenameFiles();

  /// A rotation: CloseAllFiles, then RenameFiles. Never throws.
  void Rotate();

  /// One tick of `tmrCreateOutputFile`: a rotation at tick `lngFileInterval`,
  /// then every `lngFileInterval` + 1 ticks. Never throws.
  void FileTimerTick(std::int32_t lngFileInterval);

 private:
  platform::FileSystem& fso_;
  Reporting& reporting_;
  OutputFileTable& files_;
  const std::string& strDataPath_;
  std::int32_t lngFileTicks = 0;
};

}  // namespace pbx
