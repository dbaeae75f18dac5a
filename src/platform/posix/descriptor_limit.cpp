#include "platform/descriptor_limit.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace pbx::platform {
namespace {

DescriptorLimit Current() noexcept {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return {};
  return {true, static_cast<std::uint64_t>(limit.rlim_cur),
          static_cast<std::uint64_t>(limit.rlim_max)};
}

}  // namespace

DescriptorLimit RaiseDescriptorLimit(std::uint64_t wanted) noexcept {
  DescriptorLimit now = Current();
  if (!now.limited || now.soft >= wanted)
    return now;
  struct rlimit limit {};
  limit.rlim_cur = static_cast<rlim_t>(wanted < now.hard ? wanted : now.hard);
  limit.rlim_max = static_cast<rlim_t>(now.hard);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    return now;
  return Current();
}

// Descriptors are handed out lowest first, so the number a new one gets
// tells how many are in use below it.
bool DescriptorsRunningOut(std::uint64_t reserve) noexcept {
  const DescriptorLimit now = Current();
  if (!now.limited || now.soft == RLIM_INFINITY)
    return false;
  const int probe = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (probe < 0)
    return errno == EMFILE || errno == ENFILE;
  ::close(probe);
  return static_cast<std::uint64_t>(probe) + reserve >= now.soft;
}

}  // namespace pbx::platform
