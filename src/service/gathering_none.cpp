/*
 * Fills the place of the gathering with a refusal: the call throws, so settings that ask for
 * gathering are never silently ignored.
 */
#include "service/gathering.hpp"

#include "core/run_time_error.hpp"

namespace pbx {

std::unique_ptr<Gathering> StartGathering(const GatherSettings&, std::string, Reporting&,
                                          std::function<void(std::function<void()>)>,
                                          const platform::Clock&) {
  throw SystemError("Gathering is not available in this build: remove the [Gather] section");
}

}  // namespace pbx
