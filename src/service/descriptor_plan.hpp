#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/descriptor_limit.hpp"

namespace pbx {

struct SiteTable;

/// Descriptors the service keeps for itself beside its sites: the listener,
/// the UDP socket, the event log, the status and cursor files, the forwarder,
/// and the files still being flushed after a busy minute of short connections.
inline constexpr std::uint64_t kOwnDescriptors = 320;

/// The descriptors that `sites` need at most: a connection and a file for
/// each TCP site (dialled ones included), a file for each UDP site, and
/// kOwnDescriptors.
std::uint64_t DescriptorsNeeded(const SiteTable& sites);

/// The warning for limits that stay below `needed` after the soft limit was
/// raised as far as it goes; nothing when they suffice or the system sets no
/// such limit.
std::optional<std::string> DescriptorShortfall(const platform::DescriptorLimit& limit,
                                               std::uint64_t needed);

}  // namespace pbx
