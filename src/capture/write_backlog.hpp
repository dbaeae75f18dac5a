#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pbx {

/// What was read for a site but could not go to its file yet (a full disk, no
/// descriptor left for the file): the bytes exactly as they go to the file, in
/// the order they came, with where each chunk ends. Bounded per site and in
/// total, so that an outage costs no more memory than these bounds name.
/// Indexed by site number, 0 to 1000; every call takes a site in that range.
class WriteBacklog {
 public:
  static constexpr std::int32_t kLastIndex = 1000;
  /// The most held for one site: a few of the largest chunks one read takes,
  /// and what a connection's receive buffer gives up when it is drained.
  static constexpr std::size_t kSiteBytes = 16 * 1024 * 1024;
  /// The most held for every site together.
  static constexpr std::size_t kTotalBytes = 128 * 1024 * 1024;

  /// What one site holds.
  struct Held {
    std::string text;
    /// Where each chunk ends in `text`, the last at its end.
    std::vector<std::size_t> ends;
    /// For a line-framed site, just past the first record end in `text`.
    std::optional<std::size_t> firstRecordEnd;
  };

  /// Whether `site` holds anything.
  bool Holds(std::int32_t site) const noexcept { return !sites_[Index(site)].ends.empty(); }

  /// Adds `text` after what `site` holds: chunks ending at `ends` (offsets
  /// into `text`, ascending, the last its size), with the first record end at
  /// `firstRecordEnd` when known. False, and nothing added, when that would
  /// pass kSiteBytes or kTotalBytes. Never throws but std::bad_alloc.
  bool Add(std::int32_t site, std::string_view text, std::span<const std::size_t> ends,
           std::optional<std::size_t> firstRecordEnd);

  /// Takes what `site` holds out; it holds nothing afterwards.
  Held Take(std::int32_t site) noexcept;

  /// The sites that hold something, in ascending order.
  std::vector<std::int32_t> Sites() const;

  bool Empty() const noexcept { return sitesHeld_ == 0; }
  std::size_t Bytes() const noexcept { return bytes_; }
  std::size_t Chunks() const noexcept { return chunks_; }
  std::size_t SitesHeld() const noexcept { return sitesHeld_; }

 private:
  static std::size_t Index(std::int32_t site) noexcept { return static_cast<std::size_t>(site); }

  std::array<Held, kLastIndex + 1> sites_{};
  std::size_t bytes_ = 0;
  std::size_t chunks_ = 0;
  std::size_t sitesHeld_ = 0;
};

}  // namespace pbx
