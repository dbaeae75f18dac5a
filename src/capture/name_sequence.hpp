#pragma once

// The suffixes of the capture files a site opens: within one second each
// later file takes a larger one, so that a reader who orders a site's files by
// name reads them in the order they were written, and no name is handed out
// twice.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pbx {

struct CaptureName;

/// Where each site's names stand: the second (the 14-digit stamp) of its
/// latest name and the largest suffix taken in it. Sites 0 to kLastIndex; a
/// number outside is never handed a suffix. Holds no clock and no files: the
/// caller tells it the time and what it finds in the data folder.
class CaptureNameSequence {
 public:
  static constexpr std::int32_t kLastIndex = 1000;

  /// The suffix the next file of `site` opened in the second `stamp`,
  /// `microsecond` (0 to 999999) into it, is to take: past every suffix taken
  /// or seen for the site in that second, when that second is the site's
  /// latest, and never below `microsecond`, so that a collector started anew
  /// within a second starts past the names its earlier run made in it, even
  /// those the data folder no longer holds. Nothing when the second has no
  /// suffix left (past kLastSuffix) or the site lies outside the table. Does
  /// not take it (Taken). Never throws.
  std::optional<std::uint32_t> Next(std::int32_t site, std::string_view stamp,
                                    std::uint32_t microsecond) const noexcept;

  /// `suffix` of `site` in the second `stamp` is taken (handed out, or its
  /// name found in use): the site's next name in that second lies past it.
  /// Another second than the site's latest becomes its latest: after the wall
  /// clock was set back, the names of the repeated seconds still never
  /// collide (the files are created exclusively), but need not sort after
  /// the earlier ones of that second. Never throws.
  void Taken(std::int32_t site, std::string_view stamp, std::uint32_t suffix) noexcept;

  /// A name found in the data folder (of any extension): when it is of a site
  /// of the table and of the site's latest second or a later one, the site's
  /// next name in that second lies past it. Names of older seconds, and
  /// those of a random suffix as older versions made, change nothing else.
  /// Never throws.
  void Seen(const CaptureName& name) noexcept;

 private:
  static constexpr std::size_t kStampLength = 14;
  struct Latest {
    std::array<char, kStampLength> stamp{};
    bool any = false;  // whether a stamp is held yet
    std::uint32_t suffix = 0;

    std::string_view Stamp() const noexcept {
      return any ? std::string_view(stamp.data(), stamp.size()) : std::string_view();
    }
  };
  std::array<Latest, kLastIndex + 1> latest_{};
};

}  // namespace pbx
