#pragma once

#include <functional>
#include <memory>
#include <string>

#include "health/gather_status.hpp"

namespace pbx {

namespace platform {
class Clock;
}
class Reporting;
struct GatherSettings;

/// Gathering of the branches' files out of the stream, as this build offers
/// it: the headquarters' role, beside or instead of the collector's own sites.
/// Its figures go to the status file.
class Gathering : public GatherStatusSource {
 public:
  /// Ends the gathering after the batch in hand. Never throws.
  virtual void Stop() noexcept = 0;
};

/// Starts gathering into `folder` (with its trailing separator) as
/// `settings` say; its entries reach `reporting` through `post`, on the loop.
/// Throws RunTimeError (512): "Gathering is not available in this build"
/// where it is not, or no thread could be started.
std::unique_ptr<Gathering> StartGathering(const GatherSettings& settings, std::string folder,
                                          Reporting& reporting,
                                          std::function<void(std::function<void()>)> post,
                                          const platform::Clock& clock);

}  // namespace pbx
