#pragma once

#include <cstdint>

namespace pbx::platform {

/// The process's limit on open descriptors, files and sockets together.
struct DescriptorLimit {
  /// False where the system sets no such limit (the others are then 0).
  bool limited = false;
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};

/// Raises the soft limit on open descriptors to `wanted` where it is lower,
/// within the hard limit, and returns the limits in force afterwards (as they
/// were when the system refuses). Never lowers a limit. Never throws.
DescriptorLimit RaiseDescriptorLimit(std::uint64_t wanted) noexcept;

/// Whether fewer than `reserve` descriptors are left below the soft limit:
/// the files of the connections accepted so far need room too, so no more
/// should be accepted until some are given back. Always false where the
/// system sets no such limit. Never throws.
bool DescriptorsRunningOut(std::uint64_t reserve) noexcept;

}  // namespace pbx::platform
