#pragma once

#include <ctime>

namespace pbx::platform {

/// The local calendar time of t, as the system's time zone gives it; all
/// fields zero when the system cannot convert it. Never throws.
std::tm LocalTm(std::time_t t) noexcept;

}  // namespace pbx::platform
