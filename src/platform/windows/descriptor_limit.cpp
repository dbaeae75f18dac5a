#include "platform/descriptor_limit.hpp"

namespace pbx::platform {

// Handles of files and sockets are limited only by memory on Windows.
DescriptorLimit RaiseDescriptorLimit(std::uint64_t) noexcept {
  return {};
}

bool DescriptorsRunningOut(std::uint64_t) noexcept {
  return false;
}

}  // namespace pbx::platform
