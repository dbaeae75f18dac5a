#pragma once

#include <cstdint>
#include <optional>

#include <sys/types.h>

namespace pbx::peers {

/// User plus system CPU time of every thread of `pid` so far, in seconds, from
/// /proc/<pid>/stat; nullopt when the process is gone.
std::optional<double> CpuSeconds(pid_t pid);

/// Resident memory of a process, from /proc/<pid>/status.
struct Memory {
  std::uint64_t rssKb = 0;   ///< VmRSS now
  std::uint64_t peakKb = 0;  ///< VmHWM, the highest VmRSS so far
};
/// nullopt when the process is gone.
std::optional<Memory> MemoryOf(pid_t pid);

/// Datagrams the kernel dropped so far on every UDP socket bound to local port
/// `port` (the drops column of /proc/net/udp).
std::uint64_t UdpSocketDrops(int port);

/// The machine-wide count of datagrams dropped for a full receive buffer
/// (Udp RcvbufErrors in /proc/net/snmp).
std::uint64_t UdpReceiveBufferErrors();

}  // namespace pbx::peers
