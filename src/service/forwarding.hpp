#pragma once

#include <functional>
#include <memory>
#include <string>

#include "capture/chunk_observer.hpp"
#include "health/forward_status.hpp"

namespace pbx {

namespace platform {
class Clock;
}
class Reporting;
struct ForwardSettings;

/// Forwarding of the site files to a stream, as this build offers it; its
/// figures go to the status file.
class Forwarding : public ChunkObserver, public ForwardStatusSource {
 public:
  /// Ends the forwarding and keeps how far it got. Never throws.
  virtual void Stop() noexcept = 0;
};

/// Whether this build can forward at all.
bool ForwardingAvailable() noexcept;

/// Starts forwarding the files of `dataFolder` as `settings` say, keeping its
/// cursors in `cursorPath`; its entries reach `reporting` through `post`, on
/// the loop; it measures its waits and lag on `clock`, which outlives it. A
/// cursor file that cannot be used is set aside and reported, and never stops
/// the start. Throws RunTimeError (512): "Forwarding is not available in this
/// build" where it is not, or no thread could be started.
std::unique_ptr<Forwarding> StartForwarding(const ForwardSettings& settings, std::string dataFolder,
                                            std::string cursorPath, Reporting& reporting,
                                            std::function<void(std::function<void()>)> post,
                                            const platform::Clock& clock);

}  // namespace pbx
