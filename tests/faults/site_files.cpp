/*
 * Reads the capture files in a data folder, and joins one site's files back into a stream that can
 * be compared with what the site sent. The functions that need contents share one reader, which
 * retries when a file vanishes under it; the size functions only ask the file system, so they are
 * cheap enough to poll. Joining first sorts by opening second and modification time, then searches
 * for the order within each second that matches the expected bytes. That search works on indices
 * into the sorted files, so the sort has to come first.
 */
#include "site_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

#include "capture/capture_name.hpp"
#include "support/temp_folder.hpp"

namespace pbx::testing {
namespace {

// The parts of `name` when it is an open or a finished capture file's.
std::optional<CaptureName> CaptureNameOf(std::string_view name) {
  auto parts = ParseCaptureName(name);
  if (parts && !IsCaptureExtension(parts->extension))
    parts.reset();
  return parts;
}

std::int64_t ModifiedNs(const std::filesystem::path& path) {
  struct stat status {};
  // A file that cannot be examined gets time 0 and so sorts first among the files of its second.
  if (::stat(path.c_str(), &status) != 0)
    return 0;
  return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
}

// Depth-first search for an order of files that joins to a prefix of the
// expected stream; bounded, since tiny files can match in many places.
class OrderSearch {
 public:
  OrderSearch(const std::vector<CaptureFile>& files, std::string_view expected)
      : files_(files), expected_(expected), used_(files.size(), false) {}

  bool Find(std::size_t at) {
    // Tested before the budget, so an order completed by the last permitted step still counts.
    if (order_.size() == files_.size())
      return true;
    // Once spent, the budget stays negative: each later call fails at once and the whole search
    // unwinds.
    if (--budget_ < 0)
      return false;
    std::size_t first = 0;
    while (used_[first])
      ++first;
    // Candidates share the stamp of the first unused file, so no later second is tried until the
    // earlier one is used up. This relies on the files being sorted by stamp.
    for (std::size_t i = first; i < files_.size() && files_[i].stamp == files_[first].stamp; ++i) {
      const std::string& contents = files_[i].contents;
      // A match lies wholly inside the expected stream, so `at` never passes its end and substr
      // cannot throw. With "AB" and "C" from one second and "CAB" expected, "AB" fails at 0, "C"
      // matches, then "AB" matches at 1: order 1, 0.
      if (used_[i] || expected_.substr(at, contents.size()) != contents)
        continue;
      used_[i] = true;
      order_.push_back(i);
      if (Find(at + contents.size()))
        return true;
      used_[i] = false;
      order_.pop_back();
    }
    return false;
  }

  const std::vector<std::size_t>& Order() const { return order_; }

 private:
  const std::vector<CaptureFile>& files_;
  std::string_view expected_;
  std::vector<bool> used_;
  std::vector<std::size_t> order_;
  long budget_ = 2'000'000;
};

// The capture files of `site`, or of every site when it is 0.
std::vector<CaptureFile> ReadCaptureFiles(const std::filesystem::path& data, int site) {
  // A rotation may rename a file between the listing and its reading: look again.
  for (int attempt = 0;; ++attempt) {
    std::vector<CaptureFile> files;
    if (!std::filesystem::is_directory(data))
      return files;
    bool complete = true;
    for (const auto& name : FileNames(data)) {
      const auto parts = CaptureNameOf(name);
      if (!parts || (site != 0 && parts->site != std::to_string(site)))
        continue;
      std::ifstream in(data / name, std::ios::binary);
      if (!in) {
        complete = false;
        break;
      }
      std::ostringstream contents;
      contents << in.rdbuf();
      files.push_back({std::stoi(std::string(parts->site)), name, std::string(parts->extension),
                       std::string(parts->stamp), ModifiedNs(data / name), contents.str()});
    }
    // A failed open discards the whole look, since a mix of two listings could miss or repeat a
    // file. The 21st look is returned even if incomplete.
    if (complete || attempt == 20)
      return files;
  }
}

}  // namespace

std::vector<CaptureFile> SiteFiles(const std::filesystem::path& data, int site) {
  return ReadCaptureFiles(data, site);
}

std::map<int, std::vector<CaptureFile>> FilesBySite(const std::filesystem::path& data) {
  std::map<int, std::vector<CaptureFile>> bySite;
  for (auto& file : ReadCaptureFiles(data, 0))
    bySite[file.site].push_back(std::move(file));
  return bySite;
}

std::map<int, std::size_t> BytesBySite(const std::filesystem::path& data) {
  std::map<int, std::size_t> bySite;
  std::error_code ec;
  // A missing folder sets `ec` and yields an empty map instead of throwing.
  for (std::filesystem::directory_iterator it(data, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code gone;  // renamed meanwhile: counted at the next look
    if (const auto parts = CaptureNameOf(name)) {
      const auto bytes = std::filesystem::file_size(it->path(), gone);
      // On failure file_size returns the largest value of its type, which must not enter the sum.
      bySite[std::stoi(std::string(parts->site))] += gone ? 0 : bytes;
    }
  }
  return bySite;
}

std::size_t SiteBytes(const std::filesystem::path& data, int site) {
  const auto bySite = BytesBySite(data);
  const auto found = bySite.find(site);
  return found == bySite.end() ? 0 : found->second;
}

std::size_t ForeignFiles(const std::filesystem::path& data, int lastSite) {
  std::size_t foreign = 0;
  for (const auto& name : FileNames(data)) {
    const auto parts = CaptureNameOf(name);
    // The length is checked before std::stoi, which would throw on a number too large for int.
    const bool ours = parts && parts->site.size() <= 3 && parts->site.front() != '0' &&
                      std::stoi(std::string(parts->site)) <= lastSite;
    foreign += !ours;
  }
  return foreign;
}

std::vector<std::string> OpenFileNames(const std::filesystem::path& data) {
  std::vector<std::string> open;
  if (!std::filesystem::is_directory(data))
    return open;
  for (const auto& name : FileNames(data)) {
    if (name.ends_with(".ip"))
      open.push_back(name);
  }
  return open;
}

namespace {

void SortByTime(std::vector<CaptureFile>& files) {
  std::stable_sort(files.begin(), files.end(), [](const CaptureFile& a, const CaptureFile& b) {
    // Stamps have a fixed width, so comparing them as text compares them in time. Full ties keep
    // their incoming order.
    return a.stamp != b.stamp ? a.stamp < b.stamp : a.modifiedNs < b.modifiedNs;
  });
}

}  // namespace

std::string JoinByTime(std::vector<CaptureFile> files) {
  SortByTime(files);
  std::string joined;
  for (const auto& file : files)
    joined += file.contents;
  return joined;
}

WritingOrder JoinInWritingOrder(std::vector<CaptureFile> files, std::string_view expected) {
  SortByTime(files);
  WritingOrder result;
  OrderSearch search(files, expected);
  result.found = search.Find(0);
  std::vector<std::size_t> order = search.Order();
  if (!result.found) {
    // A failed search has popped every index again, so the order is empty here and is filled with
    // the sorted order 0, 1, 2 and so on.
    order.resize(files.size());
    for (std::size_t i = 0; i < order.size(); ++i)
      order[i] = i;
  }
  for (std::size_t k = 0; k < order.size(); ++k) {
    result.joined += files[order[k]].contents;
    result.ends.push_back(result.joined.size());
    // In name order the files of one second follow their random suffixes.
    result.outOfNameOrder += k > 0 && files[order[k]].name < files[order[k - 1]].name;
    result.notAfterByTime += k > 0 && files[order[k]].modifiedNs <= files[order[k - 1]].modifiedNs;
  }
  return result;
}

}  // namespace pbx::testing
