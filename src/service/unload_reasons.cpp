/*
 * Turns the reason for an unload request into the fixed sentence that goes to the log.
 */
#include "service/unload_reasons.hpp"

namespace pbx {

std::string_view UnloadReasonText(platform::UnloadReason reason) {
  using platform::UnloadReason;
  switch (reason) {
    case UnloadReason::kFromWindow:
      return "User has chosen Close command from Control menu box on form.";
    case UnloadReason::kFromCode:
      return "Unload method invoked from code.";
    case UnloadReason::kSessionEnding:
      return "Current Windows session ending.";
    case UnloadReason::kTaskManager:
      return "Windows Task Manager is closing the application.";
    case UnloadReason::kMdiFormClosing:
      return "MDI child form is closing because the MDI form is closing.";
    case UnloadReason::kOwnerClosing:
      return "The owner of the form is closing.";
  }
  // Reached by a number that is no listed enumerator, which a cast can produce; the switch has no
  // default label, so it falls through to here.
  return "Unknown reason for form unloading.";
}

}  // namespace pbx
