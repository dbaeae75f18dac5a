#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pbx::peers {

/// Every call record the load sends is this long, CR LF included.
inline constexpr std::size_t kLineBytes = 100;

/// The loopback address that plays site `site` (1 to 999): 127.0.0.2 for site 1,
/// 250 sites per third octet (site 251 is 127.0.1.2), so that no address ends
/// in .0, .1 or .255.
std::string SiteAddress(int site);

/// The site that `SiteAddress` gives `address` to; nullopt for any other text.
std::optional<int> SiteOfAddress(std::string_view address);

/// Writes the `seq`-th record of `site` into `out` (kLineBytes bytes): comma
/// separated fields of mixed-case letters and digits without spaces, beginning
/// with "S<site>,Q<seq>," and ending in CR LF. Only a function of its inputs, so
/// the checker regenerates exactly what the sender sent.
void WriteRecord(int site, std::uint64_t seq, char* out);

/// The sequence number written into a record by WriteRecord; nullopt when the
/// bytes do not hold one where it belongs.
std::optional<std::uint64_t> SequenceOf(std::string_view record);

/// ASCII A to Z become a to z, in place; every other byte stays.
void LowerAscii(char* data, std::size_t size);

}  // namespace pbx::peers
