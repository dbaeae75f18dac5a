#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pbx::load {

/// The files of `site` in `folder` ("<site>_<yyyymmddhhnnss><5 hex>" with .ip
/// or .dat), in name order.
std::vector<std::filesystem::path> SiteFiles(const std::filesystem::path& folder, int site);

/// The bytes of all files of the sites in `sites`.
std::uint64_t LandedBytes(const std::filesystem::path& folder, const std::vector<int>& sites);

/// What one site's files hold, compared with what was sent.
struct SiteCheck {
  bool intact = false;       ///< every byte that landed is the sent text, in order
  std::uint64_t bytes = 0;   ///< sent bytes found
  std::uint64_t chunks = 0;  ///< terminators found after chunks (0 without append_return)
  std::uint64_t datagramsLanded = 0;
  std::string problem;  ///< where the files first differ, when not intact
};

/// A TCP site: its files joined must be `sent`, lower-cased, with at most a CR
/// LF added after each chunk.
SiteCheck CheckTcpSite(const std::filesystem::path& folder, int site, const std::string& sent);

/// How many of records `first` to `first + count - 1` of `site` are in its
/// files as whole lines, lower-cased, in any order and any file (a connection
/// per record gives each its own file, opened in the same second as others).
std::uint64_t RecordsFound(const std::filesystem::path& folder, int site, std::uint64_t first,
                           std::uint64_t count);

/// A UDP site that sent `datagrams`, each of `linesPerDatagram` records from
/// record 0 on: each one that landed must be whole, lower-cased and in order
/// (lost ones are counted, not an error).
SiteCheck CheckUdpSite(const std::filesystem::path& folder, int site, std::uint64_t records,
                       std::uint64_t linesPerDatagram);

}  // namespace pbx::load
