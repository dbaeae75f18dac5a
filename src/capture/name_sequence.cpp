#include "capture/name_sequence.hpp"

#include <algorithm>
#include <charconv>

#include "capture/capture_name.hpp"

namespace pbx {
namespace {

constexpr bool InTable(std::int32_t site) {
  return site >= 0 && site <= CaptureNameSequence::kLastIndex;
}

}  // namespace

std::optional<std::uint32_t> CaptureNameSequence::Next(std::int32_t site, std::string_view stamp,
                                                       std::uint32_t microsecond) const noexcept {
  if (!InTable(site))
    return std::nullopt;
  const Latest& latest = latest_[static_cast<std::size_t>(site)];
  const std::uint64_t floor = latest.Stamp() == stamp ? std::uint64_t{latest.suffix} + 1 : 0;
  const std::uint64_t next = std::max<std::uint64_t>(floor, microsecond);
  if (next > kLastSuffix)
    return std::nullopt;
  return static_cast<std::uint32_t>(next);
}

void CaptureNameSequence::Taken(std::int32_t site, std::string_view stamp,
                                std::uint32_t suffix) noexcept {
  if (!InTable(site))
    return;
  Latest& latest = latest_[static_cast<std::size_t>(site)];
  if (latest.Stamp() == stamp) {
    latest.suffix = std::max(latest.suffix, suffix);
    return;
  }
  if (stamp.size() != kStampLength)
    return;  // no stamp of a name
  std::copy(stamp.begin(), stamp.end(), latest.stamp.begin());
  latest.any = true;
  latest.suffix = suffix;
}

void CaptureNameSequence::Seen(const CaptureName& name) noexcept {
  std::int32_t site = -1;
  const char* end = name.site.data() + name.site.size();
  if (std::from_chars(name.site.data(), end, site).ptr != end || !InTable(site))
    return;
  const std::optional<std::uint32_t> suffix = SuffixValue(name.suffix);
  if (!suffix)
    return;
  const Latest& latest = latest_[static_cast<std::size_t>(site)];
  // Stamps of 14 digits sort as the times they stand for.
  if (!latest.any || name.stamp >= latest.Stamp())
    Taken(site, name.stamp, *suffix);
}

}  // namespace pbx
