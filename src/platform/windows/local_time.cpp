#include "platform/local_time.hpp"

namespace pbx::platform {

std::tm LocalTm(std::time_t t) noexcept {
  // The thread-safe form: localtime's shared buffer is not ours alone.
  std::tm tm{};
  if (localtime_s(&tm, &t) != 0)
    tm = std::tm{};
  return tm;
}

}  // namespace pbx::platform
