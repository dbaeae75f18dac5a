#include "output_check.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>
#include <tuple>

#include "capture/capture_name.hpp"
#include "support/call_records.hpp"
#include "support/site_addresses.hpp"

namespace pbx::peers {

using testing::kLineBytes;
using testing::SequenceOf;
using testing::SiteOfAddress;
using testing::WriteRecord;

namespace {

namespace fs = std::filesystem;

// ASCII A to Z become a to z, in place; every other byte stays.
void LowerAscii(char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    const char c = data[i];
    if (c >= 'A' && c <= 'Z')
      data[i] = static_cast<char>(c - 'A' + 'a');
  }
}

// A file of one site, with what orders it among the site's other files.
struct SiteFile {
  int site = 0;
  // Compared from left to right: the collector layout fills in stamp, modification time and name,
  // the raw layout the padded connection number and name, syslog the name alone.
  std::tuple<std::string, std::int64_t, std::string> order;
  fs::path path;
};

struct Classified {
  std::optional<SiteFile> file;
  std::string fault;  ///< set for a file that should not be there
};

std::int64_t ModifiedNs(const fs::path& path) {
  return fs::last_write_time(path).time_since_epoch().count();
}

// Connection numbers sort as numbers; the one UDP file of an address after them.
std::string Padded(const std::string& number) {
  // Padding to 20 digits, the most a 64-bit number has, makes text order match numeric order: "9"
  // sorts before "10". "~" is above the digits in ASCII, which puts "udp" last. The min keeps the
  // unsigned subtraction from wrapping on longer names.
  return number == "udp" ? "~"
                         : std::string(20 - std::min<std::size_t>(20, number.size()), '0') + number;
}

bool AllOf(std::string_view text, std::string_view allowed) {
  // Empty text has to fail: otherwise "127." would pass as an address and a raw name ending in "_"
  // as one with a number.
  return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

// "127." and more digits and dots, as the sender's address appears in a name.
bool IsLoopbackText(std::string_view text) {
  return text.starts_with("127.") && AllOf(text.substr(4), "0123456789.");
}

Classified Classify(Layout layout, const fs::path& path) {
  const auto name = path.filename().string();
  const std::string_view view = name;
  switch (layout) {
    case Layout::kCollector:
      if (const auto parts = pbx::ParseCaptureName(name); parts && parts->extension == ".dat") {
        const std::string stampAndSuffix = std::string(parts->stamp) + std::string(parts->suffix);
        return {SiteFile{std::stoi(std::string(parts->site)),
                         {stampAndSuffix, ModifiedNs(path), name},
                         path},
                {}};
      }
      break;
    case Layout::kSyslog:
      if (view.ends_with(".log") && IsLoopbackText(view.substr(0, view.size() - 4)))
        if (const auto site = SiteOfAddress(view.substr(0, view.size() - 4)))
          return {SiteFile{*site, {"", 0, name}, path}, {}};
      break;
    case Layout::kRaw: {
      const std::string_view stem = view.substr(0, view.ends_with(".raw") ? view.size() - 4 : 0);
      const std::size_t underscore = stem.rfind('_');
      if (underscore == std::string_view::npos)
        break;
      const std::string address(stem.substr(0, underscore));
      const std::string number(stem.substr(underscore + 1));
      if (IsLoopbackText(address) && (number == "udp" || AllOf(number, "0123456789")))
        if (const auto site = SiteOfAddress(address))
          return {SiteFile{*site, {Padded(number), 0, name}, path}, {}};
      break;
    }
  }
  return {std::nullopt, "unexpected file " + name};
}

// Shows at most 40 bytes. Control bytes become escapes, CR LF for instance \x0d\x0a, so a fault
// stays on one line.
std::string Printable(std::string_view bytes) {
  std::string out;
  for (const char c : bytes.substr(0, 40)) {
    if (c >= 0x20 && c < 0x7f) {
      out += c;
    } else {
      char hex[8];
      // The cast to unsigned char keeps a byte such as 0xff at two hex digits where char is
      // signed.
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
      out += hex;
    }
  }
  return out;
}

// Joins without a separator, so a record split over two files of a site is whole again.
std::string ReadAll(const std::vector<fs::path>& files) {
  std::string all;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    all += text.str();
  }
  return all;
}

// Checks one site's joined files; returns the intact records, adds a fault at
// the first record that is not what the site sent.
std::uint64_t CheckSite(const CheckPlan& plan, int site, const std::string& data,
                        std::vector<std::string>& faults) {
  const bool lower = plan.layout != Layout::kRaw;
  char expected[kLineBytes];
  std::uint64_t records = 0;
  // The last number seen in each stream, empty until its first record. plan.streams must be at
  // least 1, since the modulo below divides by it.
  std::vector<std::optional<std::uint64_t>> previous(static_cast<std::size_t>(plan.streams));
  const auto whole = data.size() / kLineBytes;
  for (std::size_t k = 0; k < whole; ++k) {
    const std::string_view got(data.data() + k * kLineBytes, kLineBytes);
    const auto seq = SequenceOf(got);
    auto* last = seq ? &previous[*seq % previous.size()] : nullptr;
    // With complete set, record k must carry number k, so a gap, a repeat or a swap fails at once.
    // Otherwise numbers only have to grow within their stream: with 2 streams 0, 3, 2, 5 passes,
    // as 0, 2 and 3, 5 both rise, but 0, 3, 2, 1 fails at the 1.
    const bool inOrder =
        seq && *seq < plan.sentPerSite && (plan.complete ? *seq == k : (!*last || *seq > **last));
    if (inOrder) {
      WriteRecord(site, *seq, expected);
      if (lower)
        LowerAscii(expected, kLineBytes);
    }
    // The buffer is filled only for a record in order; testing inOrder first keeps memcmp off old
    // contents.
    if (!inOrder || std::memcmp(got.data(), expected, kLineBytes) != 0) {
      faults.push_back("site " + std::to_string(site) + ": record " + std::to_string(k) +
                       " at byte " + std::to_string(k * kLineBytes) +
                       (inOrder ? " differs: " : " is out of order or unknown: ") + "'" +
                       Printable(got) + "'" +
                       (inOrder ? " instead of '" + Printable({expected, kLineBytes}) + "'" : ""));
      // Stopping here gives one fault for shifted data instead of one for every record after it.
      return records;
    }
    *last = seq;
    ++records;
  }
  if (data.size() % kLineBytes != 0)
    faults.push_back("site " + std::to_string(site) + ": " +
                     std::to_string(data.size() % kLineBytes) + " bytes after the last record: '" +
                     Printable(std::string_view(data).substr(whole * kLineBytes)) + "'");
  // A partial record at the end has been reported above, so a shortfall is added only when the
  // data ends on a record boundary.
  if (plan.complete && records != plan.sentPerSite && data.size() % kLineBytes == 0)
    faults.push_back("site " + std::to_string(site) + ": " + std::to_string(records) + " of " +
                     std::to_string(plan.sentPerSite) + " records");
  return records;
}

}  // namespace

CheckResult CheckOutput(const CheckPlan& plan) {
  CheckResult result;
  std::map<int, std::vector<SiteFile>> bySite;
  for (const auto& entry : fs::directory_iterator(plan.folder)) {
    auto c = Classify(plan.layout, entry.path());
    if (!c.file) {
      result.faults.push_back(c.fault);
      continue;
    }
    if (c.file->site < plan.firstSite || c.file->site >= plan.firstSite + plan.sites) {
      result.faults.push_back("file of a site that sent nothing: " + entry.path().string());
      continue;
    }
    bySite[c.file->site].push_back(*c.file);
  }
  for (int site = plan.firstSite; site < plan.firstSite + plan.sites; ++site) {
    // For a site without files this creates an empty list, so the site is still checked and, with
    // complete set, reported as 0 records.
    auto& files = bySite[site];
    std::sort(files.begin(), files.end(),
              [](const SiteFile& a, const SiteFile& b) { return a.order < b.order; });
    std::vector<fs::path> paths;
    for (const auto& f : files)
      paths.push_back(f.path);
    result.records += CheckSite(plan, site, ReadAll(paths), result.faults);
    result.expected += plan.sentPerSite;
  }
  return result;
}

}  // namespace pbx::peers
