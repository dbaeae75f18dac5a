#include "platform/account_view.hpp"

namespace pbx::platform {

// The service's account is a virtual one of its service, whose rights the
// folders' access lists grant: a check judges as whoever runs it.
std::unique_ptr<AccountView> ServiceAccountView(std::string_view) {
  return nullptr;
}

}  // namespace pbx::platform
