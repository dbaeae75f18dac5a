#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "health/forward_status.hpp"
#include "health/gather_status.hpp"
#include "health/status_writer.hpp"
#include "platform/bounded_file.hpp"

namespace asio {
class io_context;
}

namespace pbx {

class HealthWatch;
class Reporting;

/// The status file's name beside the program when `status_file` names none.
inline constexpr std::string_view kStatusFileName = "pbxcollector.prom";

/// Where the status file goes for the `status_file` setting: the default name
/// in `programFolder` when the key is absent, nothing when it is empty, a
/// relative path from `programFolder`, an absolute one as it is.
std::optional<std::string> StatusFilePath(const std::optional<std::string>& setting,
                                          const std::string& programFolder);

/// The most `--status` reads of a status file: 16 MiB, about ten times the
/// file of 999 sites (a site takes about 1.4 KB, a dial-out site a little
/// more), so that a device or a runaway file in its place is refused rather
/// than read until memory runs out.
inline constexpr std::uint64_t kStatusFileLimit = std::uint64_t{16} << 20;

/// The status file at `path`, read as platform::ReadBoundedFile reads within
/// kStatusFileLimit: a FIFO, a device or a larger file is refused without
/// waiting on it. Never throws but for a lack of memory.
platform::BoundedFile ReadStatusFile(const std::string& path);

/// How a detail line of the status file begins: a comment, which scrapers pass
/// over, then `name{labels}` as a sample would have them, without a value.
inline constexpr std::string_view kDetailPrefix = "# detail ";

/// The counters of `watch` in the Prometheus text exposition format (HELP and
/// TYPE lines for each metric, one sample a line), as the textfile collectors
/// of node_exporter and windows_exporter read it. No label takes a value that
/// changes with each connection, file or failure, so the series stay as many
/// as the sites: such values (the open file, the connection's address and
/// port, the last failed dial's reason) follow the families as detail lines
/// (kDetailPrefix) for `--status`, `site_open_file`, `site_peer` and
/// `site_dial_last_failure` with the site's labels and `file`, `peer` or
/// `reason`. `now` is the time of the
/// writing, `interval` the seconds between two writes; `running` is false in
/// the file written at the stop. Some families appear only where they have
/// something to tell, so that a file for settings without them stays as it
/// was: each site's framing only where a site frames otherwise than in chunks,
/// the `site_dial_` families only for the sites the service dials, and the
/// forwarder's figures only when `forward` is given (a section [Forward]).
/// Never throws but for a lack of memory.
std::string StatusText(const HealthWatch& watch, double now, std::int32_t interval, bool running,
                       std::string_view version, const ForwardStatus* forward = nullptr);

/// The status file: its text made on the loop every `interval` ticks and
/// written off it by a StatusWriter, to a temporary name beside it that is
/// then renamed over it, so a reader never sees half a file. It is never
/// flushed to disk: a status is worth nothing after a power cut. The first
/// failure is reported under "Status file" as an error entry, then none until
/// a write succeeds again.
class StatusFile {
 public:
  /// Outcomes of the writes reach `reporting` through `io`. With `forward`,
  /// which must outlive this, each text shows the forwarder's figures too.
  StatusFile(asio::io_context& io, Reporting& reporting, const HealthWatch& watch, std::string path,
             std::int32_t interval, std::string version,
             const ForwardStatusSource* forward = nullptr);
  StatusFile(const StatusFile&) = delete;
  StatusFile& operator=(const StatusFile&) = delete;

  /// One 1000 ms tick: writes at every `interval`-th. Never throws.
  void Tick() noexcept;
  /// Writes now. Never throws.
  void Write() noexcept;
  /// Writes the stop's last file (`pbxcollector_running` 0) and waits for it
  /// at most a second. Never throws.
  void Finish() noexcept;

  /// Each text shows the gatherer's figures too, from `gather`, which must
  /// outlive this (a section [Gather]).
  void SetGather(const GatherStatusSource* gather) noexcept { gather_ = gather; }

  const std::string& Path() const { return path_; }
  /// How many writes the loop has learnt the outcome of.
  std::uint64_t Outcomes() const { return outcomes_; }

 private:
  Reporting& reporting_;
  const HealthWatch& watch_;
  std::string path_;
  std::int32_t interval_;
  std::string version_;
  const ForwardStatusSource* forward_;
  const GatherStatusSource* gather_ = nullptr;
  std::int32_t ticks_ = 0;
  bool failing_ = false;
  std::uint64_t outcomes_ = 0;
  // Last: its thread may tell outcomes until it is finished.
  StatusWriter writer_;

  void Outcome(const std::string& failure) noexcept;
  std::string Text(bool running) const;
};

}  // namespace pbx
