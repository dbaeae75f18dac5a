#include "service/forwarding.hpp"

#include "core/run_time_error.hpp"

namespace pbx {

bool ForwardingAvailable() noexcept {
  return false;
}

std::unique_ptr<Forwarding> StartForwarding(const ForwardSettings&, std::string, std::string,
                                            Reporting&, std::function<void(std::function<void()>)>,
                                            const platform::Clock&) {
  throw SystemError("Forwarding is not available in this build: remove the [Forward] section");
}

}  // namespace pbx
