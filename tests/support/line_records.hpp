#pragma once
// Record streams for line framing, shared by the unit tests, the fault tests
// and the benchmark: what an exchange sends and what a line-framed site's
// files must hold.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pbx::testing {

/// A set of records in one of the shapes exchanges send.
struct RecordSet {
  const char* name;
  /// The stream as sent.
  std::string sent;
  /// Whether the site lower-cases (the `lowercase` option).
  bool lowercase;
  /// What the site's files hold, joined.
  std::string written;
  /// The records one by one, as an exchange sending datagrams sends them.
  std::vector<std::string> records;
};

/// Fixed-width records beginning with a space, CSV with spaces inside fields,
/// CR-only ends, CR LF followed by three NULs, NUL-terminated records, leading
/// NULs, blank lines.
const std::vector<RecordSet>& RecordSets();

/// The offsets just past each record end of cleaned text: after each LF, and
/// after each CR that no LF follows (the last byte's included).
std::set<std::size_t> RecordEndsOf(std::string_view written);

/// The `seq`-th record of `site` as sent, in one of four shapes by `seq`
/// (leading and inner spaces, CR LF with NUL padding, a NUL end, leading NULs
/// and a CR end), and what a line-framed, lower-casing site writes for it.
/// Records of one site are unique.
struct LineRecord {
  std::string sent;
  std::string written;
};
LineRecord MakeLineRecord(int site, std::uint64_t seq);

}  // namespace pbx::testing
