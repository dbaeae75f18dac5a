#pragma once

#include <string_view>

#include "platform/service_control.hpp"

namespace pbx {

/// Why the form is being unloaded.
inline constexpr platform::StopReason kStopFromWindow = platform::StopReason::kFromWindow;
inline constexpr platform::StopReason kStopFromCode = platform::StopReason::kFromCode;
inline constexpr platform::StopReason kStopSessionEnding = platform::StopReason::kSessionEnding;
inline constexpr platform::StopReason kStopTaskManager = platform::StopReason::kTaskManager;

/// The text logged for an unload request with `reason` (any number).
std::string_view StopReasonText(platform::StopReason reason);

/// Whether a request with `reason` is refused: only the session's end is.
inline bool StopRefused(platform::StopReason reason) {
  return reason == kStopSessionEnding;
}

}  // namespace pbx
