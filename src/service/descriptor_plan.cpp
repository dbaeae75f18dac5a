#include "service/descriptor_plan.hpp"

#include "config/site_table.hpp"

namespace pbx {

std::uint64_t DescriptorsNeeded(const SiteTable& sites) {
  std::uint64_t needed = kOwnDescriptors;
  for (const SiteEntry& entry : sites.entries)
    needed += entry.udp ? 1 : 2;
  return needed;
}

std::optional<std::string> DescriptorShortfall(const platform::DescriptorLimit& limit,
                                               std::uint64_t needed) {
  if (!limit.limited || limit.soft >= needed)
    return std::nullopt;
  return "The limit on open files is " + std::to_string(limit.soft) + " (hard limit " +
         std::to_string(limit.hard) + "), below the " + std::to_string(needed) +
         " that the configured sites may need: connections then wait until files are "
         "closed. Raise the limit (LimitNOFILE= in the service's unit, or ulimit -n).";
}

}  // namespace pbx
