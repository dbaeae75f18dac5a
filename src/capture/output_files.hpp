#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/file_system.hpp"

namespace pbx {

namespace platform {
class Clock;
class Random;
}  // namespace platform
class Reporting;
struct SiteTable;

/// The output file table: each site's current or last output stream, and
/// whether it is open. Indexed by site number, 0 to 1000.
class OutputFileTable {
 public:
  static constexpr std::int32_t kLastIndex = 1000;

  /// `strDataPath` is the data folder with its trailing separator.
  OutputFileTable(platform::FileSystem& fso, platform::Clock& clock, platform::Random& random,
                  Reporting& reporting, const SiteTable& sites, const std::string& strDataPath);
  OutputFileTable(const OutputFileTable&) = delete;
  OutputFileTable& operator=(const OutputFileTable&) = delete;

  /// Opens a new `.ip` file for `lngSite` and enters it in the table. False
  /// after a failure, which has been reported under "CreateOutputFile".
  bool CreateOutputFile(std::int32_t lngSite);

  /// Closes every open file of sites 0 to `intMaxSite`; a failing close is
  /// reported under "CloseAllFiles" and its flag cleared all the same. Never
  /// throws.
  void CloseAllFiles();

  /// Closes the file of one site when it is open and clears its flag. Throws
  /// RunTimeError: subscript out of range for a site outside 0 to 1000, or the
  /// failing close (the flag is then cleared all the same).
  void CloseSiteFile(std::int32_t lngSite);

  /// True while the site's stream is open. Throws RunTimeError (subscript out of
  /// range).
  bool IsOpen(std::int32_t lngSite) const;

  /// Writes `data` to the site's open stream in one call. Throws RunTimeError:
  /// subscript out of range, or the failing write (the file stays open).
  void Write(std::int32_t lngSite, std::string_view data);

  /// Releases every stream reference (shutdown); the flags stay as they are.
  void ReleaseAll();

 private:
  static std::size_t Index(std::int32_t lngSite);

  platform::FileSystem& fso_;
  platform::Clock& clock_;
  platform::Random& random_;
  Reporting& reporting_;
  const SiteTable& sites_;
  const std::string& strDataPath_;
  std::array<std::unique_ptr<platform::OutputStream>, kLastIndex + 1> tsOutput{};
  std::array<bool, kLastIndex + 1> blnFileOpen{};
};

/// The five-digit suffix of a file name for the random value `r`: the nearest
/// whole number to r x 1000000 (halves to even), in upper-case hexadecimal,
/// padded to five digits with zeros, last five kept.
std::string FileSuffix(float r);

}  // namespace pbx
