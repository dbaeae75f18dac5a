/*
 * Runs the gathering over NATS by wrapping a gatherer whose messages come from a NATS source.
 * StartGathering builds the wrapper from the settings and starts it before handing it out, so a
 * caller holds only a gathering that is already running. From then on the caller can ask for its
 * figures, which are translated into the status file's form, or stop it.
 */
#include "service/gathering.hpp"

#include "config/gather_settings.hpp"
#include "core/run_time_error.hpp"
#include "gather/gatherer.hpp"
#include "gather/nats_source.hpp"

namespace pbx {
namespace {

class NatsGathering final : public Gathering {
 public:
  NatsGathering(gather::Gatherer::Options options, const GatherSettings& settings,
                Reporting& reporting, const platform::Clock& clock)
      : gatherer_(std::move(options), std::make_unique<gather::NatsSource>(settings), reporting,
                  clock) {}
  void Stop() noexcept override { gatherer_.Stop(); }
  GatherStatus Figures() const noexcept override {
    try {
      const auto totals = gatherer_.Totals();
      return GatherStatus{
          totals.messages,
          totals.bytesWritten,
          totals.bytesPresent,
          totals.filesOpen,
          totals.filesFinished,
          totals.held,
          totals.pending,
          totals.newestWrite.time_since_epoch().count() == 0
              ? 0.0
              : std::chrono::duration<double>(totals.newestWrite.time_since_epoch()).count(),
          totals.connected,
          totals.failures,
          totals.failingSince};
    } catch (const std::exception&) {
      // Figures is noexcept, so a standard exception from Totals() must end here; the caller then
      // gets a value-initialised status.
      return {};
    }
  }
  bool Start(std::function<void(std::function<void()>)> post) {
    return gatherer_.Start(std::move(post));
  }

 private:
  gather::Gatherer gatherer_;
};

}  // namespace

std::unique_ptr<Gathering> StartGathering(const GatherSettings& settings, std::string folder,
                                          Reporting& reporting,
                                          std::function<void(std::function<void()>)> post,
                                          const platform::Clock& clock) {
  gather::Gatherer::Options options;
  options.folder = std::move(folder);
  options.gapTimeout = settings.gapTimeout;
  auto gathering = std::make_unique<NatsGathering>(std::move(options), settings, reporting, clock);
  // A false result becomes an exception, and unwinding destroys the gatherer just built, so no
  // unstarted object reaches the caller.
  if (!gathering->Start(std::move(post)))
    throw SystemError("Can't start the gatherer's thread");
  return gathering;
}

}  // namespace pbx
