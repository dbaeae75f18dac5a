#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pbx {

/// How long the link of a dial-out site may be down before `--status` counts
/// the site as failing: longer than the longest wait between two attempts
/// (60 s) and the attempt after it, so that the periodic disconnect and a
/// short drop do not count, while a link that stays down does, silence
/// interval or not.
inline constexpr double kDialDownGrace = 120;

/// What a status file shows of a site the service dials.
struct StatusDial {
  std::string port;
  std::string login;  // empty: none
  /// "idle", "connecting", "connected" or "waiting"; empty when not shown.
  std::string state;
  std::uint64_t attempts = 0;
  std::uint64_t failures = 0;
  double downSince = 0;  // Unix time; 0: up
  double retryAt = 0;    // Unix time; 0: not known or none waits
  double lastFailureTime = 0;
  std::string lastFailure;
};

/// A serial site's port as a status file shows it.
struct StatusSerial {
  std::string port;
  /// "9600 8N1", then ", flow xonxoff" unless flow is none.
  std::string line;
  /// "open" or "retrying"; empty when not shown.
  std::string state;
};

/// One site as a status file shows it.
struct StatusSite {
  std::string site;
  std::string address;
  std::string transport;
  bool connected = false;
  bool silent = false;
  double lastData = 0;  // Unix time; 0: never since the start
  double connectedSince = 0;
  std::uint64_t bytes = 0;
  std::string openFile;
  /// The newest closed file that waits, unfinished, for the next rotation.
  std::string waitingFile;
  std::string peer;  // "ip:port" of the TCP connection, while one is up
  /// For a site the service dials.
  std::optional<StatusDial> dial{};
  /// For a site on a serial port.
  std::optional<StatusSerial> serial{};
};

/// Whether `site` is a dial-out site whose link, at `now`, has been down for
/// longer than kDialDownGrace.
bool DialDown(const StatusSite& site, double now) noexcept;

/// What a status file says.
struct StatusSnapshot {
  std::string version;
  bool running = false;
  double startTime = 0;
  double statusTime = 0;
  std::int32_t interval = 0;
  std::vector<StatusSite> sites;  // in the file's order
};

/// Reads a status file's text: one site for each pair of `site` and `address`
/// labels, so that entries that share a number stay apart. Nothing when it is
/// no status file of this collector (no status time or interval in it). Never throws but for a lack
/// of memory.
std::optional<StatusSnapshot> ParseStatus(std::string_view text);

/// The answer of `--status`: what it prints and its exit status.
struct StatusVerdict {
  /// 0: running and no site silent; 1: running and a site silent, or a
  /// dial-out site down (DialDown); 3: no fresh status (no file, not one of
  /// ours, the service stopped, or older than three intervals).
  int exitStatus = 3;
  std::string text;
};

/// The verdict on `snapshot` (nothing: the file at `path` is missing or not
/// ours) at `now` (Unix time): a table of the sites, silent and down ones
/// first, a table of the dial-out sites when there are any (port, login
/// section, link, attempts, the last failure), then a plain sentence. Where a
/// closed file waits for the rotation, the sites' table has a column
/// WAITING FILE ("-" for the sites without one) and a sentence after the
/// tables says how many sites have one; the exit status does not change.
/// Never throws but for a lack of memory.
StatusVerdict JudgeStatus(const std::optional<StatusSnapshot>& snapshot, bool fileFound,
                          std::string_view path, double now);

/// The answer of `--status` for a status file that exists but was not read:
/// `refusal` says which and why ("Status file <path> is not a regular file but
/// a FIFO"); `foreign` when what has the name cannot be a file the service
/// wrote (not a regular file, too large). Exit status 3. Never throws but for
/// a lack of memory.
StatusVerdict RefusedStatus(std::string_view refusal, bool foreign);

}  // namespace pbx
