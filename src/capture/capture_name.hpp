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
  std::string_view suffix;     // 5 upper-case hexadecimal digits (SuffixText)
  std::string_view extension;  // with its dot: ".ip", ".dat", ...
};

/// The largest suffix a name can hold: FFFFF.
inline constexpr std::uint32_t kLastSuffix = 0xFFFFF;

/// `value` (0 to kLastSuffix; only its last five hexadecimal digits are kept
/// from a larger one) as the five upper-case hexadecimal digits of a name:
/// 255 gives "000FF". The suffixes of one site's files opened in one second
/// rise in the order the files were made (CaptureNameSequence); files of
/// older versions hold random ones. Never throws but std::bad_alloc.
std::string SuffixText(std::uint32_t value);

/// The value of a parsed name's suffix, five hexadecimal digits: "000FF" gives
/// 255. Nothing for any other text. Never throws.
std::optional<std::uint32_t> SuffixValue(std::string_view suffix) noexcept;

/// `opened` as the 14 digits yyyymmddhhnnss of a name.
std::string CaptureStamp(const platform::LocalDateTime& opened);

/// The name (no folder) of the file of `site` opened at `opened` with
/// `suffix` (SuffixText) and `extension` (kOpenExtension, kFinishedExtension):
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
/// opened, then, within one second, by suffix: the order the collector made
/// them in. The extension does not count: a file is the same file open and
/// finished. (Files of older versions, whose suffixes were drawn at random,
/// are ordered too, but within one second that order says nothing.)
std::weak_ordering OpeningOrder(const CaptureName& a, const CaptureName& b) noexcept;

}  // namespace pbx
