#pragma once

#include <cstdint>
#include <string>

namespace pbx::load {

/// Every generated call record is this long, CR LF included.
inline constexpr std::size_t kLineBytes = 100;

/// Appends record `seq` of `site`: comma-separated fields without spaces, with
/// capitals the collector lower-cases, ending in CR LF. The same (site, seq)
/// always gives the same line.
void AppendRecord(std::string& out, int site, std::uint64_t seq);

/// Records `first` to `first + count - 1` of `site`, joined.
std::string Records(int site, std::uint64_t first, std::uint64_t count);

}  // namespace pbx::load
