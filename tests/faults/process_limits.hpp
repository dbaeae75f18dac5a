#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>

namespace pbx::testing {

/// Raises this process's soft limit of open descriptors to `wanted`, lifting the
/// hard limit first where that is permitted (root). Returns the soft limit in
/// force afterwards, which may be lower than `wanted`.
rlim_t RaiseDescriptorLimit(rlim_t wanted);

/// Holds this process's soft limit of open descriptors at `soft` (never above
/// the hard limit) for the life of the object, so that a program started
/// meanwhile inherits it; restores the old limit afterwards.
class ScopedDescriptorLimit {
 public:
  explicit ScopedDescriptorLimit(rlim_t soft);
  ~ScopedDescriptorLimit();
  ScopedDescriptorLimit(const ScopedDescriptorLimit&) = delete;
  ScopedDescriptorLimit& operator=(const ScopedDescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

/// The peak resident memory of process `pid` in KiB (VmHWM); 0 when unknown.
std::size_t PeakMemoryKb(pid_t pid);

/// The number of descriptors process `pid` holds open; 0 when unknown.
std::size_t OpenDescriptors(pid_t pid);

}  // namespace pbx::testing
