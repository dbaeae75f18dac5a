#pragma once

namespace pbx::platform::posix {

/// Gives each of the standard descriptors 0, 1 and 2 that is closed a harmless
/// file (/dev/null; "/" read-only where that cannot be opened), so that no
/// descriptor the process opens later takes one of their numbers and receives
/// what is meant for standard output or error. Call before anything else opens
/// a descriptor. Never throws; a descriptor that cannot be given a file stays
/// closed.
void OpenClosedStandardDescriptors() noexcept;

}  // namespace pbx::platform::posix
