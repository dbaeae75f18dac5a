#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "capture/file_finisher.hpp"
#include "capture/name_sequence.hpp"
#include "capture/site_framing.hpp"
#include "health/site_health.hpp"
#include "platform/file_system.hpp"

namespace pbx {

namespace platform {
class Clock;
}  // namespace platform
class Reporting;
class RunTimeError;
struct SiteTable;

/// The output file table: each site's current output stream, and whether it is
/// open. Indexed by site number, 0 to 1000. While a site's flag is set its
/// stream is open on a `.ip` file in the data folder. A stream closed for
/// writing goes to the table's file finisher, which flushes and closes it off
/// the loop once its worker runs.
class OutputFileTable {
 public:
  static constexpr std::int32_t kLastIndex = 1000;

  /// `dataFolder` is the data folder with its trailing separator. It is held
  /// by reference: the owner may set it after construction, before the first
  /// file operation.
  /// How often, at most, a site's open file is asked whether it still has its
  /// name before a write.
  static constexpr std::chrono::milliseconds kPresenceCheckInterval{100};
  /// Most names in a row a file creation passes over because they are taken,
  /// before it fails: each costs a call to the system on the loop.
  static constexpr int kMostTakenNames = 1024;

  OutputFileTable(platform::FileSystem& fso, platform::Clock& clock, Reporting& reporting,
                  const SiteTable& sites, const std::string& dataFolder,
                  std::chrono::milliseconds presenceCheckInterval = kPresenceCheckInterval,
                  SiteHealth& health = NoSiteHealth());
  OutputFileTable(const OutputFileTable&) = delete;
  OutputFileTable& operator=(const OutputFileTable&) = delete;

  /// Creates `dataFolder` + site + "_" + yyyymmddhhnnss + suffix + ".ip",
  /// which must not exist yet (never an existing file, never through a link),
  /// opens it for appending and enters it in the table. The suffix is the
  /// site's next in that second (CaptureNameSequence; at the first file, the
  /// data folder is looked at once, so that a collector started anew within
  /// a second starts past the names it finds); a name that is taken (its
  /// `.ip` or `.dat` exists, or it is still in the finisher) is passed over
  /// for the next, at most kMostTakenNames in a row. False after a failure (a
  /// site outside 0 to 1000, a file the system refuses, no name left in the
  /// second), which has been reported under "CreateOutputFile"; the entry is
  /// then as it was, and the names it passed over stay passed over. Never
  /// throws.
  bool CreateOutputFile(std::int32_t site) noexcept;

  /// CreateOutputFile without its report: throws RunTimeError (the site out
  /// of range, the system's refusal, "No file name left for site N in the
  /// second yyyymmddhhnnss: ..." once the second's last suffix, FFFFF, is
  /// taken or kMostTakenNames names in a row are) and leaves the entry as it
  /// was; the health watch hears of the failure all the same.
  void OpenOutputFile(std::int32_t site);

  /// Closes every open file of sites 0 to `maxSite`, handing each to the
  /// finisher; a failing close is reported under "CloseAllFiles" (by the
  /// finisher, on the loop, once it is known), its flag cleared all the same,
  /// and the loop goes on. With `atRecordEnds` (a rotation), the file of a
  /// line-framed site whose last written byte lies inside a record stays open
  /// and the site is held (SiteFramingTable::Hold) until the record ends or
  /// the wait is overdue; without it (the stop) every file is closed. A
  /// line-framed stream that a closed file leaves after a CR has that CR as
  /// its record's end (SiteFramingTable::FileEnded). Never throws.
  void CloseAllFiles(bool atRecordEnds = false) noexcept;

  /// Closes the file of one site when it is open, clears its flag and hands the
  /// stream to the finisher, which reports a failing flush or close under
  /// `closeLabel` (by default the socket Close handler's). Throws RunTimeError:
  /// subscript out of range for a site outside 0 to 1000, or RemovedWhileOpen
  /// when the file had lost its name (the flag is cleared and the stream handed
  /// over all the same).
  void CloseSiteFile(std::int32_t site, std::string_view closeLabel = "Socket Close");

  /// True while the site's stream is open. Throws RunTimeError (subscript out of
  /// range).
  bool IsOpen(std::int32_t site) const;

  /// True when the site's stream is open but its file has lost its name (the
  /// data folder was removed under it): written data could never be found.
  /// Asks the file system at most once per presence-check interval for each
  /// site, so a write costs no extra system call; a close always asks.
  /// Throws RunTimeError (subscript out of range).
  bool OpenFileRemoved(std::int32_t site);

  /// Writes `data` to the site's open stream in one call and returns the byte
  /// offset in the file at which it starts. Throws RunTimeError: subscript out
  /// of range, a site whose file is not open, or the failing write (the file
  /// then stays open and flagged, its size asked again).
  std::uint64_t Write(std::int32_t site, std::string_view data);

  /// The path of the site's open file; empty when none is open. Throws
  /// RunTimeError (subscript out of range).
  const std::string& OpenPath(std::int32_t site) const;

  /// The paths of the files held open for a record's end (SiteFramingTable).
  std::vector<std::string> HeldOpenPaths() const;

  /// Each site's framing, and where a line-framed site's stream stands.
  SiteFramingTable& Framing() noexcept { return framing_; }
  const SiteFramingTable& Framing() const noexcept { return framing_; }

  /// Write, for data that joins several chunks: `offset` is set to where it
  /// starts in the file before the write, and after a failing write `written`
  /// holds how many leading bytes of `data` the file took.
  void Append(std::int32_t site, std::string_view data, std::size_t& written,
              std::uint64_t& offset);

  /// Cuts the site's open file back to its first `size` bytes, where the next
  /// write then starts: what a failed write left of its data goes. Throws
  /// RunTimeError: subscript out of range, no open file, the system's refusal
  /// (the file keeps what it holds).
  void CutBack(std::int32_t site, std::uint64_t size);

  /// Releases every stream reference (shutdown); the flags stay as they are. A
  /// stream still open is closed without a report. Never throws.
  void ReleaseAll() noexcept;

  /// Who hears of the files' events.
  SiteHealth& Health() noexcept { return health_; }

  /// Where closed streams are flushed and closed.
  FileFinisher& Finisher() noexcept { return finisher_; }

 private:
  static std::size_t Index(std::int32_t site);
  // Creates the site's next file, setting `path` to its path.
  std::unique_ptr<platform::OutputStream> CreateNextFile(std::int32_t site, std::string& path);
  // Learns the names in the data folder, once it could be listed.
  void LearnFolderNames() noexcept;
  std::uint64_t SizeOrZero(const std::string& path) noexcept;

  platform::FileSystem& fso_;
  platform::Clock& clock_;
  Reporting& reporting_;
  const SiteTable& sites_;
  const std::string& dataFolder_;
  std::array<std::unique_ptr<platform::OutputStream>, kLastIndex + 1> streams_{};
  std::array<std::string, kLastIndex + 1> openPath_{};
  std::array<bool, kLastIndex + 1> fileOpen_{};
  // Bytes in each open file: where the next write starts.
  std::array<std::uint64_t, kLastIndex + 1> written_{};
  std::chrono::milliseconds presenceCheckInterval_;
  SiteHealth& health_;
  std::array<std::chrono::steady_clock::time_point, kLastIndex + 1> lastPresenceCheck_{};
  SiteFramingTable framing_;
  CaptureNameSequence names_;
  bool folderNamesLearnt_ = false;
  // Last: it is stopped, every stream it holds flushed, before the rest goes.
  FileFinisher finisher_;
};

/// The error of a site's file found removed from the data folder while open.
RunTimeError RemovedWhileOpen(std::int32_t site);

}  // namespace pbx
