#pragma once

#include <string_view>

#include "platform/service_control.hpp"

namespace pbx {

/// Why the form is being unloaded.
inline constexpr platform::UnloadReason kUnloadFromWindow = platform::UnloadReason::kFromWindow;
inline constexpr platform::UnloadReason kUnloadFromCode = platform::UnloadReason::kFromCode;
inline constexpr platform::UnloadReason kUnloadSessionEnding =
    platform::UnloadReason::kSessionEnding;
inline constexpr platform::UnloadReason kUnloadTaskManager = platform::UnloadReason::kTaskManager;

/// The text logged for an unload request with `reason` (any number).
std::string_view UnloadReasonText(platform::UnloadReason reason);

/// Whether a request with `reason` is refused: only the session's end is.
inline bool UnloadRefused(platform::UnloadReason reason) {
  return reason == kUnloadSessionEnding;
}

}  // namespace pbx
