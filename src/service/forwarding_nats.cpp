#include "service/forwarding.hpp"

#include "config/forward_settings.hpp"
#include "core/run_time_error.hpp"
#include "forward/forwarder.hpp"
#include "forward/nats_publisher.hpp"

namespace pbx {
namespace {

class NatsForwarding final : public Forwarding {
 public:
  NatsForwarding(forward::Forwarder::Options options, const ForwardSettings& settings,
                 Reporting& reporting, const platform::Clock& clock)
      : forwarder_(std::move(options), std::make_unique<forward::NatsPublisher>(settings),
                   reporting, clock) {}
  void ChunkWritten(const WrittenChunk& chunk) noexcept override { forwarder_.ChunkWritten(chunk); }
  void Stop() noexcept override { forwarder_.Stop(); }
  ForwardStatus Figures() const noexcept override {
    try {
      const auto totals = forwarder_.Totals();
      return ForwardStatus{totals.messages,           totals.bytes,     totals.lagBytes,
                           totals.lagSeconds.count(), totals.connected, totals.failures};
    } catch (const std::exception&) {
      return {};  // the lock failed: this status shows nothing forwarded
    }
  }
  bool Start(std::function<void(std::function<void()>)> post) {
    return forwarder_.Start(std::move(post));
  }

 private:
  forward::Forwarder forwarder_;
};

}  // namespace

bool ForwardingAvailable() noexcept {
  return true;
}

std::unique_ptr<Forwarding> StartForwarding(const ForwardSettings& settings, std::string dataFolder,
                                            std::string cursorPath, Reporting& reporting,
                                            std::function<void(std::function<void()>)> post,
                                            const platform::Clock& clock) {
  forward::Forwarder::Options options;
  options.dataFolder = std::move(dataFolder);
  options.cursorPath = std::move(cursorPath);
  options.subjectPrefix = settings.subjectPrefix;
  options.instance = settings.instance;
  auto forwarding =
      std::make_unique<NatsForwarding>(std::move(options), settings, reporting, clock);
  if (!forwarding->Start(std::move(post)))
    throw SystemError("Can't start the forwarder's thread");
  return forwarding;
}

}  // namespace pbx
