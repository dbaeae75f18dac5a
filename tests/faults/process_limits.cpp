/*
 * Adjusts this process's own descriptor limits through getrlimit and setrlimit, and reads another
 * process's peak memory and descriptor count from /proc.
 */
#include "process_limits.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

namespace pbx::testing {

rlim_t RaiseDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) {
    rlimit lifted{wanted, wanted};
    if (::setrlimit(RLIMIT_NOFILE, &lifted) == 0)
      return wanted;
  }
  // Never lowers the soft limit: with 4096 in force and 1024 wanted, it stays 4096. The value is
  // read back afterwards because setrlimit may have refused the change.
  limit.rlim_cur = std::max(limit.rlim_cur, std::min(wanted, limit.rlim_max));
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

ScopedDescriptorLimit::ScopedDescriptorLimit(rlim_t soft) {
  ::getrlimit(RLIMIT_NOFILE, &saved_);
  rlimit held = saved_;
  held.rlim_cur = std::min(soft, saved_.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &held);
}

ScopedDescriptorLimit::~ScopedDescriptorLimit() {
  ::setrlimit(RLIMIT_NOFILE, &saved_);
}

std::size_t PeakMemoryKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      std::size_t kb = 0;
      status >> kb;
      return kb;
    }
    // Skips the rest of the line, so that the next word read is a key again.
    status.ignore(4096, '\n');
  }
  return 0;
}

std::size_t OpenDescriptors(pid_t pid) {
  std::error_code ec;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++count;
  }
  return count;
}

}  // namespace pbx::testing
