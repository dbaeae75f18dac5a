#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pbx::testing {

/// One capture file as found in the data folder.
struct CaptureFile {
  int site = 0;
  std::string name;
  std::string extension;  // ".ip" or ".dat"
  std::string stamp;      // the 14 digits of the opening time
  std::int64_t modifiedNs = 0;
  std::string contents;
};

/// The capture files of `site` in `data` of either extension, in name order.
std::vector<CaptureFile> SiteFiles(const std::filesystem::path& data, int site);
/// The capture files of every site, by site, in one look at the folder.
std::map<int, std::vector<CaptureFile>> FilesBySite(const std::filesystem::path& data);

/// The total size of the capture files of `site`, without reading them.
std::size_t SiteBytes(const std::filesystem::path& data, int site);
/// The total size of the capture files of every site, by site.
std::map<int, std::size_t> BytesBySite(const std::filesystem::path& data);

/// The number of names in `data` that are no capture file of any of the sites
/// 1 to `lastSite` (".ip" or ".dat").
std::size_t ForeignFiles(const std::filesystem::path& data, int lastSite);

/// The names of the ".ip" files in `data`.
std::vector<std::string> OpenFileNames(const std::filesystem::path& data);

/// The contents of `files` joined by opening second, then modification time:
/// the writing order as far as the clocks tell it.
std::string JoinByTime(std::vector<CaptureFile> files);

/// A site's files joined in the order they were written.
struct WritingOrder {
  std::string joined;
  /// Where each file ends in `joined`, in writing order.
  std::vector<std::size_t> ends;
  /// Whether an order was found in which the files join to a prefix of the
  /// expected stream; when not, `joined` follows the opening second, then the
  /// modification time.
  bool found = false;
  /// How many files, in writing order, have a name that sorts before the name
  /// of the file written just before them.
  std::size_t outOfNameOrder = 0;
  /// How many files, in writing order, were last modified no later than the
  /// file written just before them (the clock of the file system ties them).
  std::size_t notAfterByTime = 0;
};

/// Joins `files` in the order they were written. A name tells the opening
/// second only: files of one site opened in the same second are ordered by a
/// random suffix, and their modification times can tie. So the files of one
/// second are ordered by where their contents lie in `expected`, the stream the
/// site sent (cleaned), trying modification-time order first. Files of an
/// earlier second always come first.
WritingOrder JoinInWritingOrder(std::vector<CaptureFile> files, std::string_view expected);

}  // namespace pbx::testing
