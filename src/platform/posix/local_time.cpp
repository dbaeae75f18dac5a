#include "platform/local_time.hpp"

namespace pbx::platform {

std::tm LocalTm(std::time_t t) noexcept {
  // The reentrant form: localtime's shared buffer is not ours alone.
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr)
    tm = std::tm{};
  return tm;
}

}  // namespace pbx::platform
