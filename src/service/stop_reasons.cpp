/*
 * Maps a stop reason to fixed text; the views point at string literals, so they stay valid for the
 * whole run.
 */
#include "service/stop_reasons.hpp"

namespace pbx {

std::string_view StopReasonText(platform::StopReason reason) {
  using platform::StopReason;
  switch (reason) {
    case StopReason::kFromWindow:
      return "User has chosen Close command from Control menu box on form.";
    case StopReason::kFromCode:
      return "Unload method invoked from code.";
    case StopReason::kSessionEnding:
      return "Current Windows session ending.";
    case StopReason::kTaskManager:
      return "Windows Task Manager is closing the application.";
    case StopReason::kMdiFormClosing:
      return "MDI child form is closing because the MDI form is closing.";
    case StopReason::kOwnerClosing:
      return "The owner of the form is closing.";
  }
  // A value that matches no case, such as a number cast to the enum, leaves the switch and ends
  // here.
  return "Unknown reason for form unloading.";
}

}  // namespace pbx
