#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pbx {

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
};

/// What a status file says.
struct StatusSnapshot {
  std::string version;
  bool running = false;
  double startTime = 0;
  double statusTime = 0;
  std::int32_t interval = 0;
  std::vector<StatusSite> sites;  // in the file's order
};

/// Reads a status file's text. Nothing when it is no status file of this
/// collector (no status time or interval in it). Never throws but for a lack of
/// memory.
std::optional<StatusSnapshot> ParseStatus(std::string_view text);

/// The answer of `--status`: what it prints and its exit status.
struct StatusVerdict {
  /// 0: running and no site silent; 1: running and a site silent; 3: no fresh
  /// status (no file, not one of ours, the service stopped, or older than three
  /// intervals).
  int exitStatus = 3;
  std::string text;
};

/// The verdict on `snapshot` (nothing: the file at `path` is missing or not
/// ours) at `now` (Unix time): a table of the sites, silent ones first, then a
/// plain sentence. Never throws but for a lack of memory.
StatusVerdict JudgeStatus(const std::optional<StatusSnapshot>& snapshot, bool fileFound,
                          std::string_view path, double now);

}  // namespace pbx
