#pragma once

#include <cstdint>
#include <string_view>

namespace pbx {

/// Why the form is being unloaded.
inline constexpr std::int16_t kUnloadFromWindow = 0;
inline constexpr std::int16_t kUnloadFromCode = 1;
inline constexpr std::int16_t kUnloadSessionEnding = 2;
inline constexpr std::int16_t kUnloadTaskManager = 3;

/// The text logged for an unload request with `reason`.
std::string_view UnloadReasonText(std::int16_t reason);

/// Whether a request with `reason` is refused: only the session's end is.
inline bool UnloadRefused(std::int16_t reason) {
  return reason == kUnloadSessionEnding;
}

}  // namespace pbx
