#include "service/unload_reasons.hpp"

namespace pbx {

std::string_view UnloadReasonText(std::int16_t reason) {
  switch (reason) {
    case 0:
      return "User has chosen Close command from Control menu box on form.";
    case 1:
      return "Unload method invoked from code.";
    case 2:
      return "Current Windows session ending.";
    case 3:
      return "Windows Task Manager is closing the application.";
    case 4:
      return "MDI child form is closing because the MDI form is closing.";
    case 5:
      return "The owner of the form is closing.";
    default:
      return "Unknown reason for form unloading.";
  }
}

}  // namespace pbx
