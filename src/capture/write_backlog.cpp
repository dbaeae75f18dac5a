#include "capture/write_backlog.hpp"

#include <utility>

namespace pbx {

bool WriteBacklog::Add(std::int32_t site, std::string_view text, std::span<const std::size_t> ends,
                       std::optional<std::size_t> firstRecordEnd) {
  if (ends.empty())
    return true;
  Held& held = sites_[Index(site)];
  if (held.text.size() + text.size() > kSiteBytes || bytes_ + text.size() > kTotalBytes)
    return false;
  const std::size_t base = held.text.size();
  if (!held.firstRecordEnd && firstRecordEnd)
    held.firstRecordEnd = base + *firstRecordEnd;
  if (held.ends.empty())
    ++sitesHeld_;
  held.text.append(text);
  for (const std::size_t end : ends)
    held.ends.push_back(base + end);
  bytes_ += text.size();
  chunks_ += ends.size();
  return true;
}

WriteBacklog::Held WriteBacklog::Take(std::int32_t site) noexcept {
  Held& held = sites_[Index(site)];
  if (held.ends.empty())
    return {};
  bytes_ -= held.text.size();
  chunks_ -= held.ends.size();
  --sitesHeld_;
  return std::exchange(held, Held{});
}

std::vector<std::int32_t> WriteBacklog::Sites() const {
  std::vector<std::int32_t> sites;
  if (Empty())
    return sites;
  for (std::size_t site = 0; site < sites_.size(); ++site) {
    if (!sites_[site].ends.empty())
      sites.push_back(static_cast<std::int32_t>(site));
  }
  return sites;
}

}  // namespace pbx
