#pragma once

// The name of a capture file: `<site>_<yyyymmddhhnnss><5 hex digits>.ip` while
// it is written, `.dat` once finished. The output files build it, the
// forwarder reads the site back from it, and the tests and the benchmarks
// pick a data folder's files by it: all through this one module.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pbx {

namespace platform {
struct LocalDateTime;
}  // namespace platform

/// The extension of a capture file being written.
inline constexpr std::string_view kOpenExtension = ".ip";
/// The extension of a finished capture file.
inline constexpr std::string_view kFinishedExtension = ".dat";

/// The parts of `<site>_<stamp><suffix><extension>`, as views into the name
/// that was read.
struct CaptureName {
  std::string_view site;       // one or more digits
  std::string_view stamp;      // the 14 digits of the local time it was opened
  std::string_view suffix;     // the 5 upper-case hexadecimal digits drawn at random
  std::string_view extension;  // with its dot: ".ip", ".dat", ...
};

/// The five-digit suffix of a file name for the random value `r` (0 <= r < 1):
/// SuffixOfProduct of r x 1000000 in double precision.
std::string FileSuffix(float r);

/// The nearest whole number to `product` (halves to even), in upper-case
/// hexadecimal without leading zeros, after "00000", last five characters kept:
/// 255.2 gives "000FF", 10.5 "0000A", 11.5 "0000C". `product` lies in
/// 0 <= product < 1000000. Never throws for such a product.
std::string SuffixOfProduct(double product);

/// `opened` as the 14 digits yyyymmddhhnnss of a name.
std::string CaptureStamp(const platform::LocalDateTime& opened);

/// The name (no folder) of the file of `site` opened at `opened` with
/// `suffix` (FileSuffix) and `extension` (kOpenExtension, kFinishedExtension):
/// "12_20140116093015000FF.ip".
std::string CaptureFileName(std::int32_t site, const platform::LocalDateTime& opened,
                            std::string_view suffix, std::string_view extension);

/// The parts of `name` (no folder), or nothing when it does not have a capture
/// file's shape: digits, "_", 14 digits, 5 upper-case hexadecimal digits, a dot
/// and one or more ASCII letters, digits or underscores. The extension may be
/// any such: IsCaptureExtension tells the collector's own.
std::optional<CaptureName> ParseCaptureName(std::string_view name) noexcept;

/// Whether `extension` is exactly a capture file's: ".ip" or ".dat".
bool IsCaptureExtension(std::string_view extension) noexcept;

/// The site number a base name (no folder, no extension) starts with: one to
/// three characters before the first "_" that read whole as a number ("12_..."
/// gives 12), or nothing. The loose reading the forwarder takes a data
/// folder's files by: what follows the "_" is not looked at.
std::optional<std::int32_t> SiteOfName(std::string_view base) noexcept;

/// The order of two parsed names: by site number, then by the time they were
/// opened. Names of one site opened in the same second are equivalent: their
/// suffixes were drawn at random and say nothing of which came first.
std::weak_ordering OpeningOrder(const CaptureName& a, const CaptureName& b) noexcept;

}  // namespace pbx
