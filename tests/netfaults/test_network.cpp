/*
 * Builds a small network out of Linux namespaces by running outside programs (ip, nft, sysctl,
 * vde_switch, wirefilter) and checking how they end. Spawn starts a child and Reap collects it;
 * RunCommand joins the two for short commands, while StartFilterProcess leaves its child running
 * and notes its group for the destructor. Hosts are known by their index in hosts_, so AddHost
 * comes before a call that names the host. Packet loss, partitions and counters live in nftables
 * tables inside a host's namespace, and delay is wired in beside the bridge. Names carry the
 * process id, which lets a later run find and remove what a killed run left behind.
 */
#include "test_network.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace pbx::testing {
namespace {

using namespace std::chrono_literals;

// Namespace names begin with this and the process id right after it, as in "pbxnf-1234-1-br".
// RemoveStaleNamespaces reads the id from that place, so the two must change together.
constexpr const char* kPrefix = "pbxnf-";
constexpr const char* kTable = "pbxnf";

std::string Joined(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& arg : args)
    text += (text.empty() ? "" : " ") + arg;
  return text;
}

// Waits for `pid` up to `limit`; its exit status, or -1 while it runs on.
int Reap(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // WNOHANG makes this a poll, so that the limit can be kept; a plain waitpid would block for as
    // long as the child runs.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    // A child killed by SIGKILL (9) gives 128 + 9 = 137, as a shell reports it, which keeps -1
    // free to mean that no status was collected.
    if (done == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // A waitpid error, such as when the child has been reaped already, also gives -1, at once and
    // not after the limit.
    if (done < 0 || std::chrono::steady_clock::now() > deadline)
      return -1;
    std::this_thread::sleep_for(5ms);
  }
}

pid_t Spawn(const std::vector<std::string>& args, const std::filesystem::path& output,
            bool ownSession) {
  // posix_spawnp takes pointers to writable characters, hence the copy. The pointers in argv point
  // into these strings, so `text` must not change once they are taken.
  std::vector<std::string> text = args;
  std::vector<char*> argv;
  for (auto& arg : text)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must follow the opening of descriptor 1: the actions run in the order they were added, and
  // this one points standard error at the file just opened.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A new session makes the child the leader of a new process group whose id is its pid, so
  // kill(-pid) reaches it and the children that stay in its group.
  if (ownSession)
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself and does not report it through errno.
  if (rc != 0)
    throw std::runtime_error("cannot start " + Joined(args) + ": " + std::strerror(rc));
  return pid;
}

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  // The last folder has no colon after it: find gives npos, which min turns into the length. For
  // "/a:/b" the folders start at 0 and 3, then `at` becomes 6, past the length of 5, and the loop
  // ends.
  for (std::size_t at = 0; at <= folders.size();) {
    const std::size_t end = std::min(folders.find(':', at), folders.size());
    const std::string candidate = folders.substr(at, end - at) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0)
      return true;
    at = end + 1;
  }
  return false;
}

// Whether `pid` runs: a zombie no longer does (it may wait long for its reaper).
bool Alive(pid_t pid) {
  // Only ESRCH says that there is no such process; a refusal for want of permission still means
  // that one exists.
  if (::kill(pid, 0) != 0 && errno == ESRCH)
    return false;
  std::string stat;
  try {
    stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  } catch (const std::runtime_error&) {
    return false;  // ended meanwhile
  }
  // The line reads "pid (name) state ...", and the name may itself hold spaces and parentheses, so
  // the last ')' is the one that closes it. In "42 (a) b) Z 1" the state is two characters after
  // that one. A line too short to hold a state counts as alive, so that its namespace is left
  // alone.
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || stat.size() < close + 3 || stat[close + 2] != 'Z';
}

// Kills the processes inside the network namespace that `path` names: the
// filter processes and collector of a run that was killed outright.
void KillProcessesIn(const std::filesystem::path& path) {
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0)
    return;
  // The inode number of the namespace file is the one that the /proc/<pid>/ns/net links show, so
  // equal text means the same namespace.
  const std::string wanted = "net:[" + std::to_string(named.st_ino) + "]";
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos)
      continue;
    // A process may end during the walk. Its link then reads as an empty path, which matches
    // nothing, and the error stays apart from `ec`, which would end the loop.
    std::error_code gone;
    if (std::filesystem::read_symlink(it->path() / "ns" / "net", gone).string() == wanted)
      ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
  }
}

// Namespaces of earlier runs whose process has gone (a test killed outright,
// as by a time-out), and what still runs in them.
void RemoveStaleNamespaces() {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/run/netns", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kPrefix))
      continue;
    // strtol stops at the next dash: "pbxnf-1234-1-br" gives 1234. A name without a number there
    // gives 0 and is skipped below.
    const long pid = std::strtol(name.c_str() + std::strlen(kPrefix), nullptr, 10);
    if (pid > 0 && !Alive(static_cast<pid_t>(pid))) {
      // Comes before the delete, because deleting the name alone leaves the namespace in being
      // while a process still runs in it.
      KillProcessesIn(it->path());
      RunCommand({"ip", "netns", "delete", name});
    }
  }
}

std::string CounterName(const std::string& address) {
  std::string name = "from_" + address;
  for (char& c : name)
    c = c == '.' ? '_' : c;
  return name;
}

// The order of the rules sets what the counters mean. Loopback traffic passes first, untouched.
// Partition drops come next, so a datagram cut off is not in udp_sent. That counter stands before
// the loss rule and so includes the datagrams then lost: 100 sent with 5 lost shows 100 and 5, not
// 95 and 5.
std::string HostTable(int lossPercent, const std::string& peer, std::uint16_t udpPort) {
  // Draws a number from 0 to 99 for each packet, so 5 matches the draws 0 to 4, five in a hundred.
  // For 0 the rules that use it are left out altogether.
  const std::string loss = "numgen random mod 100 < " + std::to_string(lossPercent);
  const std::string toPeer =
      peer.empty() ? std::string() : "ip daddr " + peer + " udp dport " + std::to_string(udpPort);
  std::string t = std::string("table inet ") + kTable + " {\n";
  t += "  counter udp_sent {}\n  counter udp_lost {}\n  counter lost_out {}\n";
  t += "  counter lost_in {}\n  counter cut {}\n";
  t += "  set cut_off { type ipv4_addr; }\n";
  t += "  chain out {\n    type filter hook output priority 0; policy accept;\n";
  t += "    oif lo accept\n    ip daddr @cut_off counter name cut drop\n";
  if (!toPeer.empty())
    t += "    " + toPeer + " counter name udp_sent\n";
  if (lossPercent > 0 && !toPeer.empty()) {
    // Counted apart, and spared the rule below, so that they meet one draw.
    t += "    " + toPeer + " " + loss + " counter name udp_lost drop\n";
    // Without this accept, the survivors would meet the general loss rule too: at 10 percent, 19
    // in 100 would be lost instead of 10, and the second loss would be counted in lost_out.
    t += "    " + toPeer + " accept\n";
  }
  if (lossPercent > 0)
    t += "    " + loss + " counter name lost_out drop\n";
  t += "  }\n";
  t += "  chain in {\n    type filter hook input priority 0; policy accept;\n";
  t += "    iif lo accept\n    ip saddr @cut_off counter name cut drop\n";
  if (lossPercent > 0)
    t += "    " + loss + " counter name lost_in drop\n";
  t += "  }\n}\n";
  return t;
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  static std::atomic<int> serial{0};
  const TempFolder scratch;
  const auto output = scratch.Path() / ("out" + std::to_string(++serial));
  const pid_t pid = Spawn(args, output, false);
  CommandResult result;
  result.status = Reap(pid, limit);
  // Also waits for the killed child, so that it does not stay a zombie. The caller sees 137 for a
  // command that ran out of time, not an exception, along with what it had written until then.
  if (result.status == -1) {
    ::kill(pid, SIGKILL);
    Reap(pid, 5s);
    result.status = 128 + SIGKILL;
  }
  result.output = ReadFile(output);
  return result;
}

std::string TestNetwork::Unavailable() {
  if (::geteuid() != 0)
    return "network namespaces need root; this process runs as uid " + std::to_string(::geteuid());
  for (const char* program : {"ip", "nft", "vde_switch", "wirefilter"}) {
    if (!OnPath(program))
      return std::string(program) + " is not installed (scripts/install-deps installs it)";
  }
  // Being root is not always enough, for instance in a container, so a real namespace is made and
  // deleted. Its name follows the common pattern, so one left by a killed run is removed as stale
  // later.
  const std::string probe = kPrefix + std::to_string(::getpid()) + "-probe";
  const auto made = RunCommand({"ip", "netns", "add", probe});
  if (made.status != 0)
    return "cannot make a network namespace: " + made.output;
  RunCommand({"ip", "netns", "delete", probe});
  return {};
}

TestNetwork::TestNetwork() {
  static std::atomic<int> networks{0};
  RemoveStaleNamespaces();
  // The running number keeps several networks of one process apart: the second one's names begin
  // with "pbxnf-1234-2-".
  prefix_ = kPrefix + std::to_string(::getpid()) + "-" + std::to_string(++networks) + "-";
  bridgeNs_ = prefix_ + "br";
  Ip({"netns", "add", bridgeNs_});
  Ip({"-n", bridgeNs_, "link", "set", "lo", "up"});
  Ip({"-n", bridgeNs_, "link", "add", "br0", "type", "bridge"});
  Ip({"-n", bridgeNs_, "link", "set", "br0", "up"});
}

TestNetwork::~TestNetwork() {
  // Signals all groups before waiting for the first, so that they shut down side by side and the
  // waits do not add up in the usual case. The minus sign addresses the whole group: shell, sleep
  // and program.
  for (const pid_t group : filterGroups_)
    ::kill(-group, SIGTERM);
  for (const pid_t group : filterGroups_) {
    // Reap can wait only for the direct child, the group's leader; SIGKILL again goes to the whole
    // group. The folder with the sockets and logs is a member, so it goes only after this body has
    // ended.
    if (Reap(group, 3s) == -1) {
      ::kill(-group, SIGKILL);
      Reap(group, 3s);
    }
  }
  // Deleting a namespace takes its links, bridges and taps with it.
  std::vector<std::string> namespaces{bridgeNs_};
  for (const auto& host : hosts_)
    namespaces.push_back(host.ns);
  for (const auto& ns : namespaces) {
    try {
      RunCommand({"ip", "netns", "delete", ns});
    } catch (const std::exception&) {
      // ip could not start: the next run removes what is left.
    }
  }
}

void TestNetwork::Ip(const std::vector<std::string>& args) const {
  std::vector<std::string> command{"ip"};
  command.insert(command.end(), args.begin(), args.end());
  const auto result = RunCommand(command);
  if (result.status != 0)
    throw std::runtime_error(Joined(command) + " failed (" + std::to_string(result.status) +
                             "): " + result.output);
}

// Runs nft inside the host's namespace, since tables belong to one network namespace. The script
// goes through a file that nft loads as one transaction: if a line is refused, none of it takes
// effect. The error repeats the script, because nft's messages point into it.
void TestNetwork::Nft(int host, const std::string& script) const {
  static std::atomic<int> serial{0};
  const auto file = folder_.Path() / ("nft" + std::to_string(++serial));
  WriteFile(file, script);
  const std::vector<std::string> command{"ip",  "netns", "exec",       Namespace(host),
                                         "nft", "-f",    file.string()};
  const auto result = RunCommand(command);
  if (result.status != 0)
    throw std::runtime_error(Joined(command) + " failed: " + result.output + "\n" + script);
}

int TestNetwork::AddHost(const std::string& address, int lossPercent, const std::string& peer,
                         std::uint16_t udpPort) {
  const int index = static_cast<int>(hosts_.size());
  const std::string ns = prefix_ + std::to_string(index);
  const std::string link = "h" + std::to_string(index);
  Ip({"netns", "add", ns});
  // Recorded as soon as the namespace exists: the destructor then deletes it even if a later step
  // throws, and Nft below needs the entry to find the namespace by index.
  hosts_.push_back({ns, address});
  // The far end is created right inside the host's namespace, so it can be called eth0 on each
  // host without a clash. The near end stays with the bridge as h0, h1 and so on, the name Delay
  // looks for.
  Ip({"-n", bridgeNs_, "link", "add", link, "type", "veth", "peer", "name", "eth0", "netns", ns});
  Ip({"-n", bridgeNs_, "link", "set", link, "master", "br0", "up"});
  Ip({"-n", ns, "addr", "add", address + "/24", "dev", "eth0"});
  Ip({"-n", ns, "link", "set", "eth0", "up"});
  Ip({"-n", ns, "link", "set", "lo", "up"});
  Nft(index, HostTable(lossPercent, peer, udpPort));
  return index;
}

pid_t TestNetwork::StartFilterProcess(const std::string& command, const std::string& log) {
  // Both programs end when their standard input ends, so it is a pipe that
  // never does; the process group holds the shell, the sleep and the program.
  const pid_t group =
      Spawn({"ip", "netns", "exec", bridgeNs_, "sh", "-c", "sleep infinity | exec " + command},
            folder_.Path() / log, true);
  // The child leads its own session, so its pid is also the group id that the destructor signals.
  filterGroups_.push_back(group);
  return group;
}

void TestNetwork::Delay(int host, const std::string& delay) {
  const std::string n = std::to_string(host);
  // For host 2 the path becomes eth0, h2, bridge d2, ta2, the switch, the wire filter, tb2, br0.
  // The host must have been added already, and a second call for it throws because d2 exists.
  const std::string link = "h" + n, wire = "d" + n, tapA = "ta" + n, tapB = "tb" + n;
  const auto socket = folder_.Path() / ("switch" + n);
  const auto linkExists = [&](const std::string& name) {
    return RunCommand({"ip", "-n", bridgeNs_, "link", "show", name}).status == 0;
  };
  // The programs make their socket and taps some time after they start, and the ip commands that
  // follow would fail on a missing link. On a time-out the program's log goes into the error, as
  // it is likely to hold the reason.
  const auto await = [&](auto ready, const std::string& what, const std::string& log) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("no " + what + " after 10 s: " + ReadFile(folder_.Path() / log));
      std::this_thread::sleep_for(20ms);
    }
  };
  // The host's link leaves the bridge for a wire of its own, which a hub and a
  // filter join to the bridge.
  Ip({"-n", bridgeNs_, "link", "add", wire, "type", "bridge"});
  Ip({"-n", bridgeNs_, "link", "set", wire, "up"});
  // From here until tb joins br0 in the last step, the host cannot reach the others, so packets
  // sent meanwhile are not delivered.
  Ip({"-n", bridgeNs_, "link", "set", link, "nomaster"});
  Ip({"-n", bridgeNs_, "link", "set", link, "master", wire, "up"});
  StartFilterProcess("vde_switch --hub --tap " + tapA + " --sock " + socket.string(),
                     "switch" + n + ".log");
  // Both are needed before going on: the wire filter connects to the switch's socket, and the tap
  // has to exist to be put on the wire bridge.
  await([&] { return std::filesystem::exists(socket / "ctl") && linkExists(tapA); },
        "switch " + socket.string(), "switch" + n + ".log");
  Ip({"-n", bridgeNs_, "link", "set", tapA, "master", wire, "up"});
  StartFilterProcess("wirefilter -v " + socket.string() + ":tap://" + tapB + " -d " + delay,
                     "filter" + n + ".log");
  await([&] { return linkExists(tapB); }, "tap " + tapB, "filter" + n + ".log");
  Ip({"-n", bridgeNs_, "link", "set", tapB, "master", "br0", "up"});
}

void TestNetwork::CountDatagramsFrom(int host, const std::vector<std::string>& sources,
                                     std::uint16_t port) {
  // A table of its own beside the one from HostTable, so either can be loaded without the other.
  // Its rules only count and give no verdict. Loading it again on the same host for the same
  // sources would add the rules a second time and count each datagram twice.
  std::string t = std::string("table inet ") + kTable + "_in {\n";
  for (const auto& source : sources)
    t += "  counter " + CounterName(source) + " {}\n";
  t += "  chain in {\n    type filter hook input priority 0; policy accept;\n";
  for (const auto& source : sources) {
    t += "    ip saddr " + source + " udp dport " + std::to_string(port) + " counter name " +
         CounterName(source) + "\n";
  }
  t += "  }\n}\n";
  Nft(host, t);
}

namespace {

std::uint64_t ReadCounter(const std::string& ns, const std::string& table,
                          const std::string& counter) {
  const auto result =
      RunCommand({"ip", "netns", "exec", ns, "nft", "list", "counter", "inet", table, counter});
  std::smatch match;
  // nft prints a line like "packets 12 bytes 840", from which 12 is taken. A counter that does not
  // exist makes nft fail, so DatagramsFrom throws for a source that was not set up with
  // CountDatagramsFrom.
  if (result.status != 0 || !std::regex_search(result.output, match, std::regex("packets (\\d+)")))
    throw std::runtime_error("cannot read counter " + counter + " in " + ns + ": " + result.output);
  return std::stoull(match[1].str());
}

}  // namespace

std::uint64_t TestNetwork::DatagramsFrom(int host, const std::string& source) const {
  return ReadCounter(Namespace(host), std::string(kTable) + "_in", CounterName(source));
}

HostCounters TestNetwork::Counters(int host) const {
  const std::string& ns = Namespace(host);
  // The order must match the fields of HostCounters, which are filled by position. These are five
  // separate runs of nft and not one snapshot, so figures that are to add up should be read once
  // traffic has stopped.
  return {ReadCounter(ns, kTable, "udp_sent"), ReadCounter(ns, kTable, "udp_lost"),
          ReadCounter(ns, kTable, "lost_out"), ReadCounter(ns, kTable, "lost_in"),
          ReadCounter(ns, kTable, "cut")};
}

void TestNetwork::Partition(int host, const std::string& peer) {
  // One element cuts both directions, because the host's outgoing chain looks up the destination
  // in this set and its incoming chain the source. The peer's own filter is not touched.
  Nft(host, std::string("add element inet ") + kTable + " cut_off { " + peer + " }\n");
}

void TestNetwork::Heal(int host, const std::string& peer) {
  // nft refuses to delete an element that is not in the set, so healing a peer that is not cut off
  // throws.
  Nft(host, std::string("delete element inet ") + kTable + " cut_off { " + peer + " }\n");
}

bool TestNetwork::SetSysctl(int host, const std::string& name, const std::string& value) {
  return RunCommand(
             {"ip", "netns", "exec", Namespace(host), "sysctl", "-q", "-w", name + "=" + value})
             .status == 0;
}

void TestNetwork::EnterHost(int host) const {
  const std::string path = "/run/netns/" + Namespace(host);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  const int rc = ::setns(fd, CLONE_NEWNET);
  // Saved before close, which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (rc != 0)
    throw std::runtime_error("setns " + path + ": " + std::strerror(error));
}

void TestNetwork::RunOnHost(int host, const std::function<void()>& work) const {
  std::exception_ptr failure;
  // setns moves only the thread that calls it, so a short-lived thread goes in and the caller
  // stays where it was. A socket keeps the namespace it was made in, also after this thread has
  // ended.
  std::thread worker([&] {
    try {
      EnterHost(host);
      work();
    } catch (...) {
      // An exception that left the thread's function would end the whole process, so it is carried
      // over and rethrown after the join.
      failure = std::current_exception();
    }
  });
  worker.join();
  if (failure)
    std::rethrow_exception(failure);
}

std::string TestHost::Address() const {
  return network ? network->Address(host) : "127.0.0.1";
}

std::vector<std::string> TestHost::Command(const std::string& program,
                                           const std::vector<std::string>& args) const {
  std::vector<std::string> command;
  if (network) {
    // env finds ip on the path.
    command = {"/usr/bin/env", "ip", "netns", "exec", network->Namespace(host)};
  }
  command.push_back(program);
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

// On a host the work runs on another thread, with that thread's own thread-local state; without a
// network it runs directly on the caller's.
void TestHost::Run(const std::function<void()>& work) const {
  if (network)
    network->RunOnHost(host, work);
  else
    work();
}

void TestHost::Enter() const {
  if (network)
    network->EnterHost(host);
}

}  // namespace pbx::testing
