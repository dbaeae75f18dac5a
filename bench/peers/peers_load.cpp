// The load and the checks of the side-by-side benchmark: plays TCP and UDP
// sites from 127.0.0.N against a server on a loopback port, measures the
// server process while it takes the load, and checks the files it wrote.
// Prints one "name=value" line per figure.
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <thread>

#include "landing_watch.hpp"
#include "options.hpp"
#include "output_check.hpp"
#include "proc_probe.hpp"
#include "support/call_records.hpp"
#include "tcp_load.hpp"
#include "udp_load.hpp"

namespace pbx::peers {

using testing::kLineBytes;

namespace {

constexpr const char* kUsage = R"(usage:
  peers_load tcp --port P --sites N --lines L --server-pid PID --watch DIR
                 [--first-site 1] [--threads 8] [--expect-bytes B] [--hold-seconds 0]
                 [--timeout 300]
  peers_load udp --port P --senders M --datagrams C --server-pid PID --watch DIR
                 [--first-site 1] [--rate 0] [--streams 1] [--timeout 300]
  peers_load check --layout collector|syslog|raw --dir DIR --sites N --lines L
                 [--first-site 1] [--udp [--streams 1]]
)";

void Put(const char* name, double value) {
  std::printf("%s=%.6g\n", name, value);
}
// Prints counts in full, where the %.6g above would turn 123456789 into 1.23457e+08.
void Put(const char* name, std::uint64_t value) {
  std::printf("%s=%llu\n", name, static_cast<unsigned long long>(value));
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The "cores" figure is CPU time over elapsed time: 6 CPU seconds within 4 seconds give 1.5. If
// the process can no longer be read, cpuBefore stands in for the second reading and both figures
// are 0.
void PutCpuAndMemory(pid_t pid, double cpuBefore, double seconds) {
  const double cpu = CpuSeconds(pid).value_or(cpuBefore) - cpuBefore;
  Put("cpu_seconds", cpu);
  Put("cores", seconds > 0 ? cpu / seconds : 0.0);
}

// The caller names the resident figure, so readings taken at different moments can be told apart.
// A process that cannot be read gives 0 for both.
void PutMemory(const char* rssName, pid_t pid) {
  const auto memory = MemoryOf(pid).value_or(Memory{});
  Put(rssName, memory.rssKb);
  Put("hwm_kb", memory.peakKb);
}

// Runs the load in a fixed order: connect, take the first CPU reading and start the clock, send,
// then wait for the bytes to land. Connecting thus stays out of "seconds" and "cpu_seconds" and
// has a figure of its own.
int RunTcp(const Options& o) {
  TcpLoadPlan plan;
  plan.port = static_cast<int>(o.Number("port"));
  plan.sites = static_cast<int>(o.Number("sites"));
  plan.firstSite = static_cast<int>(o.Number("first-site", 1));
  plan.linesPerSite = static_cast<std::uint64_t>(o.Number("lines"));
  plan.threads = static_cast<int>(o.Number("threads", 8));
  const auto pid = static_cast<pid_t>(o.Number("server-pid"));
  const std::string watch = o.Text("watch");
  const auto total = plan.linesPerSite * kLineBytes * static_cast<std::uint64_t>(plan.sites);
  // The number of bytes to wait for on disk; unless --expect-bytes says otherwise, as many as the
  // sites send.
  const auto expect =
      static_cast<std::uint64_t>(o.Number("expect-bytes", static_cast<std::int64_t>(total)));
  const auto hold = std::chrono::duration<double>(o.Decimal("hold-seconds", 0));
  // One point in time, fixed before connecting and shared by Connect, Send and WatchLanding, so
  // --timeout covers the three together and not each of them.
  const auto deadline = Clock::now() + std::chrono::seconds(o.Number("timeout", 300));
  // Comes after the last option is read and before the first connection, so a misspelt option
  // stops the run before it puts load on the server.
  o.RejectUnused();

  TcpLoad load(plan);
  const auto connectStart = Clock::now();
  load.Connect(deadline);
  const double cpuBefore = CpuSeconds(pid).value_or(0);
  const auto start = Clock::now();
  load.Send(deadline);
  const auto sent = Clock::now();
  const auto landing = WatchLanding(watch, expect, std::chrono::seconds(5), deadline);
  // Ends at the time stored in the landing result, not at the return of WatchLanding.
  const double seconds = Seconds(landing.at - start);

  Put("sent_bytes", total);
  Put("sent_lines", total / kLineBytes);
  Put("connect_seconds", Seconds(start - connectStart));
  Put("send_seconds", Seconds(sent - start));
  Put("seconds", seconds);
  Put("landed_bytes", landing.bytes);
  Put("landed_files", static_cast<std::uint64_t>(landing.files));
  Put("reached", static_cast<std::uint64_t>(landing.reachedTarget));
  Put("mb_per_s", seconds > 0 ? static_cast<double>(landing.bytes) / 1e6 / seconds : 0.0);
  Put("lines_per_s", seconds > 0 ? static_cast<double>(landing.bytes / kLineBytes) / seconds : 0.0);
  PutCpuAndMemory(pid, cpuBefore, seconds);
  // Close has not been called yet, so this reading shows the server before the load closes its
  // connections, and the one below shows it afterwards. The figures above are already taken, so
  // the pause does not count in them.
  if (hold.count() > 0) {
    std::this_thread::sleep_for(hold);
    PutMemory("connected_rss_kb", pid);
  }
  load.Close();
  PutMemory("rss_kb", pid);
  // 2 marks a run that fell short of the expected bytes, as distinct from the 1 main returns for
  // an exception.
  return landing.reachedTarget ? 0 : 2;
}

// Differs from RunTcp in that loss is a result and not a failure: it is printed, and the return
// value is 0 however much arrived.
int RunUdp(const Options& o) {
  UdpLoadPlan plan;
  plan.port = static_cast<int>(o.Number("port"));
  plan.senders = static_cast<int>(o.Number("senders"));
  plan.firstSite = static_cast<int>(o.Number("first-site", 1));
  plan.datagramsPerSender = static_cast<std::uint64_t>(o.Number("datagrams"));
  plan.ratePerSender = o.Decimal("rate", 0);
  plan.streamsPerSender = static_cast<int>(o.Number("streams", 1));
  const auto pid = static_cast<pid_t>(o.Number("server-pid"));
  const std::string watch = o.Text("watch");
  const auto deadline = Clock::now() + std::chrono::seconds(o.Number("timeout", 300));
  o.RejectUnused();

  // The kernel counts from before this run, so both counters are read first and subtracted at the
  // end. The drops belong to sockets open at the time of reading, so the server has to keep its
  // socket open until the second reading.
  const auto dropsBefore = UdpSocketDrops(plan.port);
  const auto bufferErrorsBefore = UdpReceiveBufferErrors();
  const double cpuBefore = CpuSeconds(pid).value_or(0);
  const auto start = Clock::now();
  const auto result = RunUdpLoad(plan, deadline);
  const auto landing =
      WatchLanding(watch, result.sent * kLineBytes, std::chrono::milliseconds(1000), deadline);
  const double seconds = Seconds(landing.at - start);
  // Each datagram counts as one record; the division leaves out a partial record at the end.
  const auto received = landing.bytes / kLineBytes;

  Put("sent", result.sent);
  Put("send_seconds", Seconds(result.sendTime));
  Put("send_rate", static_cast<double>(result.sent) / Seconds(result.sendTime));
  Put("seconds", seconds);
  Put("landed_bytes", landing.bytes);
  Put("received", received);
  Put("datagrams_per_s", seconds > 0 ? static_cast<double>(received) / seconds : 0.0);
  // The min holds the unsigned difference at 0 if more records land than were sent. With 1000 sent
  // and 990 received, "lost" is 10 and "loss_pct" is 1.
  Put("lost", result.sent - std::min(result.sent, received));
  Put("loss_pct", 100.0 * static_cast<double>(result.sent - std::min(result.sent, received)) /
                      static_cast<double>(result.sent));
  Put("kernel_drops", UdpSocketDrops(plan.port) - dropsBefore);
  Put("rcvbuf_errors", UdpReceiveBufferErrors() - bufferErrorsBefore);
  PutCpuAndMemory(pid, cpuBefore, seconds);
  PutMemory("rss_kb", pid);
  return 0;
}

Layout LayoutNamed(const std::string& name) {
  if (name == "collector")
    return Layout::kCollector;
  if (name == "syslog")
    return Layout::kSyslog;
  if (name == "raw")
    return Layout::kRaw;
  throw std::invalid_argument("unknown layout: " + name);
}

int RunCheck(const Options& o) {
  CheckPlan plan;
  plan.layout = LayoutNamed(o.Text("layout"));
  plan.folder = o.Text("dir");
  plan.sites = static_cast<int>(o.Number("sites"));
  plan.firstSite = static_cast<int>(o.Number("first-site", 1));
  plan.sentPerSite = static_cast<std::uint64_t>(o.Number("lines"));
  // Without complete, missing records are no fault, and order is checked only within each stream.
  plan.complete = !o.Flag("udp");
  plan.streams = static_cast<int>(o.Number("streams", 1));
  o.RejectUnused();

  const auto result = CheckOutput(plan);
  std::printf("check=%s\n", result.faults.empty() ? "ok" : "FAIL");
  Put("records", result.records);
  Put("expected", result.expected);
  // Printed for information: the verdict and the return value depend on the faults alone, so a UDP
  // check can miss records and still be "ok".
  Put("missing", result.expected - std::min(result.expected, result.records));
  constexpr std::size_t kShown = 10;
  // Caps the output: 12 faults print as ten lines and "and 2 more".
  for (std::size_t i = 0; i < result.faults.size() && i < kShown; ++i)
    std::printf("fault=%s\n", result.faults[i].c_str());
  if (result.faults.size() > kShown)
    std::printf("fault=... and %zu more\n", result.faults.size() - kShown);
  return result.faults.empty() ? 0 : 3;
}

}  // namespace
}  // namespace pbx::peers

// Exit codes: 0 for success, 1 for an exception, 2 when the TCP load did not land in full, 3 when
// the check found faults, 64 for wrong usage.
int main(int argc, char** argv) {
  using namespace pbx::peers;
  if (argc < 2) {
    std::cerr << kUsage;
    return 64;
  }
  const std::string command = argv[1];
  try {
    if (command == "tcp")
      return RunTcp(Options(argc, argv, 2, {}));
    if (command == "udp")
      return RunUdp(Options(argc, argv, 2, {}));
    // Naming "udp" as a flag keeps "--udp --streams 4" from taking "--streams" as its value.
    if (command == "check")
      return RunCheck(Options(argc, argv, 2, {"udp"}));
    std::cerr << kUsage;
    return 64;
  } catch (const std::exception& e) {
    // Writes out the figures still in the stdout buffer, so they come before the error text when
    // both streams share a terminal or file.
    std::fflush(stdout);
    std::cerr << "peers_load " << command << ": " << e.what() << "\n";
    return 1;
  }
}
