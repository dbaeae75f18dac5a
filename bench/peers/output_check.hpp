#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pbx::peers {

/// How a server lays the received records out on disk.
enum class Layout {
  kCollector,  ///< <site>_<yyyymmddhhnnss><5 hex>.dat per site, lower-cased
  kSyslog,     ///< <address>.log per sender, lower-cased
  kRaw,        ///< <address>_<n>.raw per connection, <address>_udp.raw, as sent
};

struct CheckPlan {
  Layout layout = Layout::kRaw;
  std::filesystem::path folder;
  int firstSite = 1;
  int sites = 1;
  /// Records each site sent, numbered 0 to sentPerSite - 1.
  std::uint64_t sentPerSite = 0;
  /// TCP: every record must be there, in order. Otherwise (UDP) a site's
  /// records must be intact and in increasing order, and some may be missing.
  bool complete = true;
  /// UDP: the sender's streams; records are in increasing order within each
  /// stream (record numbers equal modulo `streams`).
  int streams = 1;
};

struct CheckResult {
  std::uint64_t records = 0;  ///< intact records found, all sites
  std::uint64_t expected = 0;
  std::vector<std::string> faults;  ///< empty when every byte is where it belongs
};

/// Reads every file of the folder and compares it with what the sites sent.
/// Throws std::filesystem::filesystem_error when the folder cannot be read.
CheckResult CheckOutput(const CheckPlan& plan);

}  // namespace pbx::peers
