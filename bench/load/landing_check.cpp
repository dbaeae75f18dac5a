/*
 * Compares the capture files in a folder with the text the load generator sent. The TCP and UDP
 * checks join a site's files in opening order and walk the result against regenerated or given
 * records, stepping over the line ends added after chunks. The search for single records ignores
 * order and looks lines up in a set instead. A separate byte count over many sites reads only file
 * sizes, which makes it cheap enough to poll while files still grow. Nothing is kept between
 * calls; each one lists the folder anew.
 */
#include "landing_check.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string_view>
#include <unordered_set>

#include "capture/capture_name.hpp"
#include "core/text.hpp"
#include "support/call_records.hpp"

namespace pbx::load {

using testing::kLineBytes;
using testing::Records;
using testing::SequenceOf;

namespace {

// Changes ASCII letters only and keeps the length, so an offset in the lowered text is also the
// offset in the sent text.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string Joined(const std::filesystem::path& folder, int site) {
  std::string text;
  for (const auto& path : SiteFiles(folder, site)) {
    // Binary mode keeps CR LF pairs as they are on platforms that translate line ends; the checks
    // count on seeing both bytes.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    text += contents.str();
  }
  return text;
}

// A CR as the very last byte is not a match, and the bounds test keeps the look-ahead inside the
// text.
bool CrLfAt(const std::string& text, std::size_t i) {
  return i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n';
}

// Up to 80 bytes, starting 40 before the place: for 100 it shows 60 to 139. CR and LF become ~ and
// | so that the excerpt stays on one line.
std::string Around(const std::string& text, std::size_t at) {
  const std::size_t from = at < 40 ? 0 : at - 40;
  std::string excerpt = text.substr(from, 80);
  std::replace(excerpt.begin(), excerpt.end(), '\r', '~');
  std::replace(excerpt.begin(), excerpt.end(), '\n', '|');
  return excerpt;
}

}  // namespace

std::vector<std::filesystem::path> SiteFiles(const std::filesystem::path& folder, int site) {
  const std::string number = std::to_string(site);
  // The site is compared as text, so site 7 matches neither 17 nor 07.
  const auto ours = [&](const std::string& name) {
    const auto parts = pbx::ParseCaptureName(name);
    if (!parts || parts->site != number)
      return false;
    return pbx::IsCaptureExtension(pbx::LowerAscii(parts->extension));
  };
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  // With the error code, a folder that can't be opened gives an empty list instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.is_regular_file() && ours(entry.path().filename().string())) {
      found.push_back(entry.path());
    }
  }
  // In the order they were opened; within one second by name, as the suffix falls.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    const std::string nameA = a.filename().string();
    const std::string nameB = b.filename().string();
    // Both results can be dereferenced unchecked, because only names that parsed got into the
    // list.
    const auto order =
        pbx::OpeningOrder(*pbx::ParseCaptureName(nameA), *pbx::ParseCaptureName(nameB));
    return order != 0 ? order < 0 : a.stem().string() < b.stem().string();
  });
  return found;
}

// Goes by the number before the underscore alone, so unlike SiteFiles it also counts files with
// other extensions.
std::uint64_t LandedBytes(const std::filesystem::path& folder, const std::vector<int>& sites) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    const auto underscore = name.find('_');
    if (underscore == std::string::npos)
      continue;
    const int site = std::atoi(name.substr(0, underscore).c_str());
    if (std::find(sites.begin(), sites.end(), site) == sites.end())
      continue;
    // A file may be renamed or removed between the listing and this call; it is then left out of
    // this total.
    std::error_code sizeError;
    const auto size = entry.file_size(sizeError);
    if (!sizeError)
      total += size;
  }
  return total;
}

SiteCheck CheckTcpSite(const std::filesystem::path& folder, int site, const std::string& sent) {
  const std::string expected = Lower(sent);
  const std::string landed = Joined(folder, site);
  SiteCheck check;
  // A terminator after a chunk is the only thing that may stand between sent
  // bytes; no record starts with CR, so the first mismatch that is a CR LF is
  // one.
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < landed.size()) {
    // Sent bytes are tried before an added line end. If "AB" CR LF was sent and "ab" CR LF CR LF
    // landed, the first pair matches the text and only the second counts as a chunk: 4 bytes, 1
    // chunk.
    if (j < expected.size() && landed[i] == expected[j]) {
      ++i;
      ++j;
    } else if (CrLfAt(landed, i)) {
      ++check.chunks;
      i += 2;
    } else {
      check.problem = "differs at byte " + std::to_string(j) + ": " + Around(landed, i);
      check.bytes = j;
      return check;
    }
  }
  check.bytes = j;
  // The landed text may run out early without a mismatch, so a missing tail shows only here.
  check.intact = j == expected.size();
  if (!check.intact) {
    check.problem = std::to_string(expected.size() - j) + " bytes missing at the end";
  }
  return check;
}

SiteCheck CheckUdpSite(const std::filesystem::path& folder, int site, std::uint64_t records,
                       std::uint64_t linesPerDatagram) {
  const std::string landed = Joined(folder, site);
  SiteCheck check;
  std::uint64_t next = 0;  // the first record not yet seen
  std::size_t i = 0;
  while (i < landed.size()) {
    if (CrLfAt(landed, i)) {
      ++check.chunks;
      i += 2;
      continue;
    }
    if (i + kLineBytes > landed.size()) {
      check.problem = "a cut record at the end: " + Around(landed, i);
      return check;
    }
    // Each datagram begins with its first record, whose number says which one it is.
    const std::uint64_t seq =
        SequenceOf(std::string_view(landed).substr(i, kLineBytes)).value_or(records);
    // The last datagram may be short: of 25 records at 10 each, the one from record 20 holds 5. An
    // unreadable number was replaced by `records`, which gives 0 here and fails below; the inner
    // min keeps the unsigned subtraction from wrapping.
    const std::uint64_t count = std::min(linesPerDatagram, records - std::min(records, seq));
    const std::string datagram = Lower(Records(site, seq, count));
    // A number below `next` is a repeat or out of order, and one off a datagram boundary is no
    // first record. A jump ahead passes, since that is a lost datagram.
    if (seq < next || seq % linesPerDatagram != 0 || count == 0 ||
        landed.compare(i, datagram.size(), datagram) != 0) {
      check.problem = "differs: " + Around(landed, i);
      return check;
    }
    i += datagram.size();
    check.bytes += datagram.size();
    ++check.datagramsLanded;
    next = seq + count;
  }
  // Also true when nothing landed; the caller judges loss from datagramsLanded.
  check.intact = true;
  return check;
}

std::uint64_t RecordsFound(const std::filesystem::path& folder, int site, std::uint64_t first,
                           std::uint64_t count) {
  const std::string text = Joined(folder, site);
  // The views point into `text`, which must stay unchanged while the set is in use. A record that
  // landed twice counts once.
  std::unordered_set<std::string_view> lines;
  for (std::size_t at = 0; at < text.size();) {
    // Each entry keeps its CR LF, as the regenerated records do. Without a further CR LF the line
    // runs to the end of the text, and `at` then passes the size and ends the loop.
    const std::size_t end = std::min(text.find("\r\n", at), text.size());
    lines.insert(std::string_view(text).substr(at, end + 2 - at));
    at = end + 2;
  }
  std::uint64_t found = 0;
  for (std::uint64_t seq = first; seq < first + count; ++seq)
    found += lines.contains(Lower(Records(site, seq, 1)));
  return found;
}

}  // namespace pbx::load
