/*
 * Reads counters of one process and of the kernel's UDP side from the text files under /proc.
 * Every call opens its file anew and keeps nothing, so a caller who wants the figure for a period
 * reads before and after and subtracts. An unreadable file gives nullopt for a process and 0 for
 * the UDP counters.
 */
#include "proc_probe.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace pbx::peers {
namespace {

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;)
    words.push_back(w);
  return words;
}

std::uint64_t StatusKb(const std::string& text, const std::string& key) {
  const auto at = text.find(key + ":");
  if (at == std::string::npos)
    return 0;
  // std::stoull skips the blanks after the colon and stops at the unit: "VmRSS:   2048 kB" gives
  // 2048.
  return std::stoull(text.substr(at + key.size() + 1));
}

}  // namespace

std::optional<double> CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line))
    return std::nullopt;
  // The command name may hold spaces and parentheses: fields count from the
  // last ')'. utime and stime are fields 14 and 15 of the whole line.
  const auto close = line.rfind(')');
  if (close == std::string::npos)
    return std::nullopt;
  const auto fields = Words(line.substr(close + 1));
  // The first word after the ')' is field 3, so field n has index n - 3: utime is at 11 and stime
  // at 12, which takes 13 words.
  if (fields.size() < 13)
    return std::nullopt;
  const double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::optional<Memory> MemoryOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in)
    return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return Memory{StatusKb(text.str(), "VmRSS"), StatusKb(text.str(), "VmHWM")};
}

std::uint64_t UdpSocketDrops(int port) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);  // the heading
  std::uint64_t drops = 0;
  while (std::getline(in, line)) {
    const auto w = Words(line);
    if (w.size() < 13)
      continue;
    const auto colon = w[1].find(':');
    if (colon == std::string::npos)
      continue;
    // The port is in hex after the colon: "0100007F:1F90" is port 8080. Sockets sharing the port
    // are added up.
    if (std::stoi(w[1].substr(colon + 1), nullptr, 16) == port)
      drops += std::stoull(w.back());
  }
  return drops;
}

std::uint64_t UdpReceiveBufferErrors() {
  std::ifstream in("/proc/net/snmp");
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Udp:"))
      continue;
    const auto w = Words(line);
    // Two lines start with "Udp:", first the names and then the values, so a name's position finds
    // its value.
    if (names.empty()) {
      names = w;
      continue;
    }
    for (std::size_t i = 1; i < w.size() && i < names.size(); ++i)
      if (names[i] == "RcvbufErrors")
        return std::stoull(w[i]);
  }
  return 0;
}

}  // namespace pbx::peers
