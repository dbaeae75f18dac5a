#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "health/site_health.hpp"

namespace pbx {

namespace platform {
class FileSystem;
}
class Reporting;
class OutputFileTable;

/// The finalisation pass and the rotation timer's tick.
class Rotation {
 public:
  /// `dataFolder` is held by reference, like the file table's: it is set
  /// before the first pass.
  /// Finishes, through the table's finisher, the files that a pass found still
  /// in flight once they are on disk.
  Rotation(platform::FileSystem& fso, Reporting& reporting, OutputFileTable& files,
           const std::string& dataFolder, SiteHealth& health = NoSiteHealth());
  ~Rotation();
  Rotation(const Rotation&) = delete;
  Rotation& operator=(const Rotation&) = delete;

  /// Renames every non-empty `.ip` file (extension compared lower-cased) in the
  /// data folder to the same base name with ".dat", never replacing a file, and
  /// deletes every empty one; other files and subfolders are left alone. Each
  /// failure is reported under "RenameFiles": a folder that cannot be listed
  /// ends the pass; a size that cannot be read counts as non-empty; a file that
  /// cannot be renamed or deleted stays for the next pass. A file still in the
  /// finisher (closed, not yet on disk) is finished as soon as its flush is
  /// through, never before: a finished name never shows before its content is
  /// on disk. After renaming or deleting anything the folder's names are made
  /// durable (by the finisher). Never throws.
  void RenameFiles() noexcept;

  /// A rotation: CloseAllFiles, then RenameFiles. A line-framed site in the
  /// middle of a record keeps its file open until the record ends (see
  /// FinishSiteFile). Never throws.
  void Rotate() noexcept;

  /// Closes the open file of `site` (one a rotation held for its record's
  /// end, or one whose connection the exchange closed) and finishes it once
  /// it is on disk, as a rotation would have. A failure of the close is
  /// reported under `closeLabel`, of the rename under "RenameFiles". Never
  /// throws.
  void FinishSiteFile(std::int32_t site, std::string_view closeLabel = "CloseAllFiles") noexcept;

  /// Finishes the closed file `path` (in the data folder) as a rotation would,
  /// once it is on disk: at once when its flush is through, else when it is.
  /// A failure is reported under "RenameFiles". Never throws.
  void FinishFile(const std::string& path) noexcept;

  /// Finishes the files held for a record's end whose wait is overdue
  /// (SiteFramingTable::Overdue): once a second, so that a site that went
  /// quiet inside a record does not keep its file. Never throws.
  void FinishOverdueRecords() noexcept;

  /// One tick of `rotationTimer_`: a rotation at tick `fileInterval`,
  /// then every `fileInterval` + 1 ticks. A failure of its own is reported
  /// under "CreateOutputFile (Timer)". Never throws.
  void FileTimerTick(std::int32_t fileInterval) noexcept;

 private:
  /// Deletes the empty file `name`, renames any other to `finishedName` and
  /// tells the health watch; true when it renamed. Throws RunTimeError from the
  /// rename or the deletion.
  bool Finish(const std::string& name, const std::string& finishedName);
  /// Finishes files that a pass left to the finisher, now on disk, as the pass
  /// would have. Never throws.
  void FinishFlushed(const std::vector<std::string>& paths) noexcept;
  /// Reports a failure of the pass under its label. Never throws.
  void Report(const std::exception& failure) noexcept;

  platform::FileSystem& fso_;
  Reporting& reporting_;
  OutputFileTable& files_;
  const std::string& dataFolder_;
  SiteHealth& health_;
  // The finished files the last pass found, with those finished since.
  std::size_t finishedFilesWaiting_ = 0;
  std::int32_t fileTicks_ = 0;
};

}  // namespace pbx
