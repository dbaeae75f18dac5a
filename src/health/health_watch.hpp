#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/framing.hpp"
#include "config/serial_line.hpp"
#include "core/event_ids.hpp"
#include "core/text.hpp"
#include "health/site_health.hpp"
#include "platform/clock.hpp"

namespace pbx {
class Reporting;
struct HealthSettings;
struct SiteTable;

/// Where the link of a dial-out site stands.
enum class DialState {
  kIdle,        ///< not dialled yet since the start
  kConnecting,  ///< an attempt runs: the connect, then the login
  kConnected,   ///< the link is up and its login done
  kWaiting,     ///< the link is down and the next attempt waits
};

/// The name of `state` in the status file and for a person: "idle",
/// "connecting", "connected", "waiting".
std::string_view DialStateName(DialState state) noexcept;

/// What a site that the service dials keeps beyond a TCP site's counters.
/// Times are seconds since the Unix epoch; 0 for never.
struct DialCounters {
  std::uint16_t port = 0;
  /// The NAME of the section "Login NAME" that opens each link; empty for
  /// none. A name, never a step or a secret.
  std::string login;
  DialState state = DialState::kIdle;
  /// While waiting after a failed attempt: when the next one begins; 0 when
  /// the time is not known (after a lost link) or nothing waits.
  double retryAt = 0;
  /// Attempts begun since the start, and those of them that failed.
  std::uint64_t attempts = 0;
  std::uint64_t failures = 0;
  /// The last failed attempt's reason (at most kMaxReason bytes) and time.
  std::string lastFailure;
  double lastFailureTime = 0;
  /// When the link last went down (the start while it was never up); 0 while
  /// it is up. The periodic disconnect counts: the link is down until the
  /// attempt after it succeeds.
  double downSince = 0;

  static constexpr std::size_t kMaxReason = 256;
};

/// What a serial site (`serial:PORT`) keeps beyond a TCP site's counters,
/// whose `connected` is whether its port is open (else the port is being
/// retried), `peer` the port, and `accepted` and `ended` its opens and losses.
struct SerialCounters {
  std::string port;
  SerialLine line;
};

/// What the service knows of one entry of the site table since it started: a
/// site, or one of the entries that share its number. Times are seconds since
/// the Unix epoch; 0 for never.
struct SiteCounters {
  std::int16_t number = 0;
  std::string key;
  std::string address;
  bool udp = false;
  /// Seconds without data after which the site is silent; 0: never.
  std::int32_t silenceInterval = 0;
  /// How the site's stream becomes file text: for entries that share a
  /// number, the first one's, as the capture files frame their one stream.
  SiteFraming framing{};

  bool connected = false;
  std::string peer;  // "ip:port" of the connection, while connected
  double connectedSince = 0;
  double lastData = 0;
  /// The last chunk's time on the steady clock, which silence is measured
  /// from; lastData is only what is shown.
  platform::SteadyTime lastDataSteady{};
  std::uint64_t bytes = 0;
  std::uint64_t chunks = 0;
  std::uint64_t accepted = 0;
  /// Connections ended, by ConnectionEnd.
  std::array<std::uint64_t, 4> ended{};
  std::uint64_t filesFinished = 0;
  /// The site's file stream, which entries that share a number share: each of
  /// their rows shows it.
  std::string openFile;  // no folder; empty when none is open
  /// The newest of the stream's files that a close of the exchange's
  /// connection left unfinished for the next rotation (FileWaiting); empty
  /// when none waits.
  std::string waitingFile;
  bool silent = false;
  /// When the row began to be watched: the start, or the reload that added
  /// the entry. A site that never sent is silent counted from it.
  double watchedSince = 0;
  platform::SteadyTime watchedSinceSteady{};
  bool addedByReload = false;
  /// For a site the service dials (its `dial` option): the link's figures. A
  /// dial-out site is a TCP site for all the rest: `connected`, `peer`,
  /// `accepted` (links brought up) and `ended` follow its link.
  std::optional<DialCounters> dial;
  /// For a serial site: its port and line settings.
  std::optional<SerialCounters> serial;
};

/// Counts by sender address, of at most kTrackedAddresses addresses: the
/// first ones seen, so that a flood from many addresses costs no more memory.
class AddressCounts {
 public:
  static constexpr std::size_t kTrackedAddresses = 1024;

  void Count(std::string_view address);
  /// The `n` addresses with the highest counts, highest first (ties by
  /// address).
  std::vector<std::pair<std::string, std::uint64_t>> Top(std::size_t n) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  std::unordered_map<std::string, std::uint64_t, Hash, std::equal_to<>> counts_;
};

/// Counts of the whole service.
struct ServiceCounters {
  double startTime = 0;
  std::uint64_t unknownSenderDatagrams = 0;
  AddressCounts unknownSenders;
  std::uint64_t refusedConnections = 0;
  AddressCounts refusedPeers;
  std::uint64_t writeFailures = 0;
  std::uint64_t openFailures = 0;
  // What the record writer holds in memory while files cannot be written,
  // and what it dropped for want of room to hold it.
  std::size_t heldChunks = 0;
  std::size_t heldBytes = 0;
  std::uint64_t droppedChunks = 0;
  std::uint64_t rotations = 0;
  std::uint64_t udpKernelDrops = 0;
  std::size_t finishedFilesWaiting = 0;
};

/// The health watch: keeps the counters the intake and the capture files
/// report, one row per entry of the site table, and warns of a silent site. A
/// site (each entry of a shared number on its own) is silent when it has sent
/// nothing for its interval (its `silence` option, else `silence_interval`),
/// counted from its last chunk or, when it never sent, from the start, on the
/// clock's steady time (a change of the wall clock neither brings it forward
/// nor puts it off; the times in the entries are wall-clock times): one
/// warning entry (kSiteSilent) then, and one information entry
/// (kSiteResumed) when it sends again. While the data folder holds more finished
/// files than `finished_files_warning`, a warning says so, at most once a day.
/// For a dial-out site it follows the link's attempts, failures and state;
/// DialAttempt and DialFailed for a site that is not dial-out change nothing.
/// Runs on the loop; nothing in it throws.
class HealthWatch final : public SiteHealth {
 public:
  HealthWatch(Reporting& reporting, platform::Clock& clock, const SiteTable& sites,
              const HealthSettings& settings);
  HealthWatch(const HealthWatch&) = delete;
  HealthWatch& operator=(const HealthWatch&) = delete;

  /// Takes the entries of the table, just built, one row each in file order,
  /// and marks the start. Entries that share a number keep rows of their own
  /// (address, transport, counters, silence interval); a datagram goes to the
  /// row of its sender (the first, for a sender that is none of them), and
  /// the rest the intake tells of the number (its TCP
  /// connection, the dial-out link) to the row of its one TCP entry, else its
  /// first. What the capture files tell of the number's file stream shows in
  /// each of its rows. `framing` is the service-wide framing, which a site's
  /// options refine.
  void Start(const SiteFraming& framing = {});

  /// The table has changed under the watch (a reload): one row per entry
  /// again, in file order. An entry whose number, address and transport a row
  /// had before keeps that row and its counters (connection, file, bytes,
  /// silence), taking its key, silence interval, framing and dial-out figures
  /// from the entry and the settings as they are now; `framing` is the
  /// service-wide framing. The rows of entries that went are dropped; a new
  /// entry's row is watched for silence from now. Never throws but
  /// std::bad_alloc, after which the rows are as they were.
  void ApplySites(const SiteFraming& framing = {});

  /// One 1000 ms tick: the silence check, and the report of datagrams the
  /// system dropped since the last one (a warning, at most once a minute).
  /// Never throws.
  void Tick() noexcept;

  /// Whether any site has a silence interval.
  bool WatchesSilence() const;

  const std::vector<SiteCounters>& Sites() const { return sites_; }
  const ServiceCounters& Service() const { return service_; }
  /// The time of the clock now.
  double Now() const;

  void ChunkReceived(std::int32_t site, std::size_t bytes) noexcept override;
  void DatagramReceived(std::int32_t site, std::string_view sender,
                        std::size_t bytes) noexcept override;
  void Connected(std::int32_t site, std::string_view peer) noexcept override;
  void ConnectionLost(std::int32_t site, ConnectionEnd how) noexcept override;
  void AllDisconnected() noexcept override;
  void UnknownSender(std::string_view address) noexcept override;
  void RefusedConnection(std::string_view address) noexcept override;
  void FileOpened(std::int32_t site, std::string_view name) noexcept override;
  void FileClosed(std::int32_t site) noexcept override;
  void FileWaiting(std::int32_t site, std::string_view name) noexcept override;
  void OpenFailed(std::int32_t site) noexcept override;
  void WriteFailed(std::int32_t site) noexcept override;
  void WritesHeld(std::size_t chunks, std::size_t bytes, std::uint64_t dropped) noexcept override;
  void FileFinished(std::string_view name) noexcept override;
  void FinishedFilesWaiting(std::size_t count) noexcept override;
  void Rotated() noexcept override;
  void UdpSystemDrops(std::uint64_t total) noexcept override;
  void DialAttempt(std::int32_t site) noexcept override;
  void DialFailed(std::int32_t site, std::string_view reason,
                  double retrySeconds) noexcept override;

 private:
  /// The rows of `site`'s entries; null for a number the table lacks.
  const std::vector<std::size_t>* Rows(std::int32_t site) const noexcept;
  /// The row of `site`'s TCP entry, else its first; none without entries.
  SiteCounters* ConnectionRow(std::int32_t site) noexcept;
  DialCounters* FindDial(std::int32_t site) noexcept;
  void CountChunk(SiteCounters& site, std::size_t bytes) noexcept;
  void CheckSilence(platform::SteadyTime now) noexcept;
  void ReportDrops(double now, platform::SteadyTime steadyNow) noexcept;
  void Resumed(SiteCounters& site, platform::SteadyTime now) noexcept;
  void Log(std::int32_t type, EventKind kind, const std::string& text,
           std::optional<std::int32_t> site = std::nullopt) noexcept;

  Reporting& reporting_;
  platform::Clock& clock_;
  const SiteTable& table_;
  const HealthSettings& settings_;
  std::vector<SiteCounters> sites_;
  // The rows of each number, in file order.
  std::unordered_map<std::int32_t, std::vector<std::size_t>> byNumber_;
  ServiceCounters service_;
  // The start on the steady clock: a site that never sent is silent from it.
  platform::SteadyTime startSteady_{};
  // The rows have been made once: rows made from now on come from a reload.
  bool applied_ = false;
  std::optional<platform::SteadyTime> lastPileWarning_;
  std::uint64_t reportedDrops_ = 0;
  // The last report of dropped datagrams: its wall time for the next report's
  // text, its steady time for the minute between two.
  double lastDropReport_ = 0;
  std::optional<platform::SteadyTime> lastDropReportSteady_;
};

/// "2026-12-22 06:40:00 UTC" for a time in seconds since the Unix epoch.
std::string UtcText(double unixSeconds);

}  // namespace pbx
