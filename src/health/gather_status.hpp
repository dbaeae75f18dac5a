#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pbx {

struct StatusVerdict;

/// The gatherer's figures as the status file shows them.
struct GatherStatus {
  std::uint64_t messages = 0;      // taken from the stream since the start
  std::uint64_t bytesWritten = 0;  // appended to the gathered files
  std::uint64_t bytesPresent = 0;  // taken again and not written: already there
  std::uint64_t filesOpen = 0;
  std::uint64_t filesFinished = 0;
  std::uint64_t held = 0;     // beyond their file's end, waiting
  std::uint64_t pending = 0;  // in the consumer, still to come
  double newestWrite = 0;     // Unix time of the newest byte written; 0: none
  bool connected = false;
  std::uint64_t failures = 0;
  double failingSince = 0;  // Unix time the servers began to fail; 0: they answer
};

/// Where the status file takes the gatherer's figures from.
class GatherStatusSource {
 public:
  virtual ~GatherStatusSource() = default;
  /// The figures as of now. Called on the loop. Never throws.
  virtual GatherStatus Figures() const noexcept = 0;
};

/// Appends the gathering families (pbxcollector_gather_*) to a status
/// file's text. Never throws but for a lack of memory.
void AppendGatherFamilies(std::string& text, const GatherStatus& gather);

/// How long gathering may fail before `--status` says so with exit status 1.
inline constexpr double kGatherFailingGrace = 120;

/// The gathering figures a status file's text holds; nothing when it has no
/// gathering families (the collector does not gather).
std::optional<GatherStatus> ParseGatherStatus(std::string_view text);

/// Adds a gathering table and a sentence to `verdict`; a verdict of a fresh
/// status of a running service (exit status 0 or 1) becomes 1 when
/// gathering has failed for longer than kGatherFailingGrace at `now`.
void AddGatherVerdict(const GatherStatus& gather, double now, StatusVerdict& verdict);

}  // namespace pbx
