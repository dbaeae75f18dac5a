// The forwarder and the gatherer against one JetStream node, in one run, on
// loopback and then over a WAN link (the branch on a test host whose link to
// the node's host delays each packet 50 ms, with jitter, each way):
//   1. one-record chunks: 50 sites each writing records one per write; the
//      records a second the forwarder put in the stream;
//   2. large chunks: 4 sites writing 16 KiB at a time; MB a second;
//   3. one site sending 500 records a second as separate chunks for 60 s;
//      how far behind the stream was when it stopped (the catch-up time);
//   4. a backlog of 1 GB over 999 sites' finished files, found at the start;
//      the time the forwarder takes to drain it;
//   5. a gatherer started on the stream then, beside the node; the MB a
//      second it writes; and on loopback once more with the node's store in
//      memory (/dev/shm), so that only the gatherer's files go to the disk,
//      as at a headquarters that reads a cluster on other machines;
//   and over the link, what one plain TCP stream, and four together, move
//   across it (the link's own limit, as the network tools make it).
//   gather_throughput [--records N] [--backlog-mb M] [--steady-seconds S]
//                     [--delay D] [--send-buffer-max B] [--only loopback|link]
// --delay is the wire filter's (default 50+10: 40 to 60 ms each way).
// --send-buffer-max is the most a TCP socket of the branch's host may hold
// unacknowledged (the third of net.ipv4.tcp_wmem; default 16 MiB, as a host
// on a long link is set up; 0 keeps the system's): one TCP connection moves
// at most about half of it per round trip. Where no
// test network can be made (not root, tools missing) it says why and measures
// on loopback only.
// Forwarded bytes are read from the cursor file, saved once a second, so
// each time is good to about a second.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "child_process.hpp"
#include "forwarded_bytes.hpp"
#include "loopback_client.hpp"
#include "nats_cluster.hpp"
#include "program_folder.hpp"
#include "support/site_addresses.hpp"
#include "test_network.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pbx::testing::NatsCluster;
using pbx::testing::TestHost;

const std::string kRecord = "2026-12-22;07:12:00;0049301234567;4711;00:01:33;out;trunk;12\r\n";

std::uint64_t FolderBytes(const std::filesystem::path& folder) {
  std::uint64_t bytes = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ec)) {
    if (entry.is_regular_file(ec) && entry.path().filename() != "gather.state")
      bytes += entry.file_size(ec);
  }
  return bytes;
}

using pbx::bench::ForwardedBytes;

// The program of `folder` in debug mode, on `host`.
std::unique_ptr<pbx::testing::ChildProcess> StartOn(const TestHost& host,
                                                    const pbx::testing::ProgramFolder& folder) {
  const auto command = host.Command(folder.Program().string(), {"--debug"});
  return std::make_unique<pbx::testing::ChildProcess>(
      command.front(), std::vector<std::string>(command.begin() + 1, command.end()), folder.Path());
}

bool ListeningOn(const TestHost& host, std::uint16_t port) {
  bool listening = false;
  host.Run([&] { listening = pbx::testing::Listening(port); });
  return listening;
}

// A branch collector forwarding to `cluster`, with `sites` TCP sites, on `host`.
struct Branch {
  TestHost host;
  pbx::testing::ProgramFolder folder;
  std::uint16_t port = pbx::testing::FreePort();
  std::unique_ptr<pbx::testing::ChildProcess> process;

  Branch(const NatsCluster& cluster, int sites, const std::string& instance, TestHost on)
      : host(on) {
    folder.WriteSettings(
        "[TCP Server Service]\nfile_interval=0\ndisconnect_interval=0\n"
        "local_port=" +
        std::to_string(port) + "\nappend_return=0\n[Sites]\n" + pbx::testing::TcpSites(1, sites) +
        "[Forward]\nnats_servers=" + cluster.Urls() + "\ninstance=" + instance + "\n");
  }
  void Start() {
    process = StartOn(host, folder);
    if (!pbx::testing::WaitUntil([&] { return ListeningOn(host, port); }, 30s))
      throw std::runtime_error("the collector did not start");
  }
  std::filesystem::path Cursors() const { return folder.Path() / "pbxcollector.cursors"; }
  // Waits until the stream acknowledged every byte of the data folder;
  // the seconds since `since`.
  double CaughtUp(Clock::time_point since, std::chrono::seconds limit = 900s) const {
    const std::uint64_t total = FolderBytes(folder.Data());
    pbx::testing::WaitUntil([&] { return ForwardedBytes(Cursors()) >= total; }, limit);
    return std::chrono::duration<double>(Clock::now() - since).count();
  }
  ~Branch() {
    if (process) {
      process->Signal(SIGTERM);
      process->WaitForExit(30s);
    }
  }
};

// Sites 1..sites each send `writes` blocks of `block`, `pauseUs` apart, from
// `host`'s loopback.
void Send(const TestHost& host, std::uint16_t port, int sites, std::size_t writes,
          const std::string& block, int pauseUs) {
  std::vector<std::thread> senders;
  for (int site = 1; site <= sites; ++site) {
    senders.emplace_back([&, site] {
      host.Enter();
      pbx::testing::SiteClient client(pbx::testing::SiteAddress(site), port);
      auto next = Clock::now();
      for (std::size_t i = 0; i < writes; ++i) {
        client.Send(block);
        if (pauseUs > 0) {
          // Paced on a schedule, so that the rate holds whatever a write takes.
          next += std::chrono::microseconds(pauseUs);
          std::this_thread::sleep_until(next);
        }
      }
    });
  }
  for (auto& sender : senders)
    sender.join();
}

struct Options {
  std::size_t records = 20000;  // per site of the 50
  double backlogMb = 1024;
  int steadySeconds = 60;
};

struct Measures {
  double recordsPerSecond = 0;
  double largeMbPerSecond = 0;
  double steadyLag = 0;
  std::uint64_t backlogBytes = 0;
  double backlogSeconds = 0;
  double gatherMbPerSecond = 0;
  std::uint64_t gathered = 0;
  std::uint64_t forwarded = 0;        // what the stream holds, all branches
  double gatherApartMbPerSecond = 0;  // the node's store on a file system of its own
  std::uint64_t gatheredApart = 0;
  double BacklogMbPerSecond() const {
    return static_cast<double>(backlogBytes) / 1e6 / backlogSeconds;
  }
};

// Whole records, about `mb` MiB over 999 sites' finished files in `data`
// (the node keeps at most 2 GB); their bytes.
std::uint64_t WriteBacklog(const std::filesystem::path& data, double mb) {
  std::filesystem::create_directories(data);
  std::string block;
  while (block.size() < (64u << 10))
    block += kRecord;
  const std::size_t perSite = static_cast<std::size_t>(mb * (1 << 20) / 999) / block.size() + 1;
  for (int site = 1; site <= 999; ++site) {
    std::ofstream out(data / (std::to_string(site) + "_20261222071200AAAAA.dat"), std::ios::binary);
    for (std::size_t i = 0; i < perSite; ++i)
      out << block;
  }
  return FolderBytes(data);
}

// A gatherer of the whole stream of `node`, on `host`, until the gathered
// tree stops growing for 5 s once it holds `expected` bytes (or 15 minutes
// pass): the MB a second it wrote; `gathered` gets its bytes.
double GatherAll(const NatsCluster& node, const TestHost& host, std::uint64_t expected,
                 std::uint64_t& gathered) {
  pbx::testing::ProgramFolder headquarters;
  const std::uint16_t port = pbx::testing::FreePort();
  headquarters.WriteSettings("[TCP Server Service]\nlocal_port=" + std::to_string(port) +
                             "\n[Sites]\n[Gather]\nnats_servers=" + node.Urls() +
                             "\nconsumer=bench\n");
  // The server's store on disk first: its dirty pages are no part of what
  // the gatherer writes, though its first flush would carry them.
  ::sync();
  const auto start = Clock::now();
  auto gatherer = StartOn(host, headquarters);
  const auto folder = headquarters.Path() / "gathered";
  std::uint64_t last = 0;
  auto lastChange = Clock::now();
  while (Clock::now() - start < 900s) {
    std::this_thread::sleep_for(200ms);
    const std::uint64_t now = FolderBytes(folder);
    if (now != last) {
      last = now;
      lastChange = Clock::now();
    } else if (now >= expected && Clock::now() - lastChange > 5s) {
      break;
    }
  }
  gathered = last;
  gatherer->Signal(SIGTERM);
  gatherer->WaitForExit(30s);
  return static_cast<double>(last) / 1e6 /
         std::chrono::duration<double>(lastChange - start).count();
}

// A folder on a file system held in memory, for the node's store, removed
// with what it holds.
struct MemoryFolder {
  std::filesystem::path path =
      std::filesystem::path("/dev/shm") / ("pbxbench-" + std::to_string(::getpid()));
  MemoryFolder() { std::filesystem::create_directories(path); }
  ~MemoryFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// The gatherer's own write rate: a backlog forwarded to a node whose store
// is in memory, so that the gatherer's files alone go to this disk, as at a
// headquarters that reads a cluster on other machines.
double GatherApart(const Options& options, std::uint64_t& gathered) {
  const MemoryFolder stores;
  NatsCluster node(1, "max_payload: 1048576\n", {}, stores.path);
  node.CreateStream("PBX", "pbx.>", 1, 120);
  Branch backlog(node, 999, "apart", {});
  const std::uint64_t bytes = WriteBacklog(backlog.folder.Data(), options.backlogMb);
  backlog.Start();
  backlog.CaughtUp(Clock::now());
  return GatherAll(node, {}, bytes, gathered);
}

// The five measures with the node (and the gatherer) on `nodeHost` and the
// branches and their sites on `branchHost`.
Measures Measure(const Options& options, TestHost nodeHost, TestHost branchHost) {
  Measures m;
  NatsCluster node(1, "max_payload: 1048576\n", nodeHost);
  node.CreateStream("PBX", "pbx.>", 1, 120);
  // 1. One-record chunks, 50 sites.
  {
    Branch branch(node, 50, "one", branchHost);
    branch.Start();
    const auto start = Clock::now();
    Send(branchHost, branch.port, 50, options.records, kRecord, 0);
    const double seconds = branch.CaughtUp(start);
    m.recordsPerSecond = 50.0 * static_cast<double>(options.records) / seconds;
    m.forwarded += FolderBytes(branch.folder.Data());
  }
  // 2. Large chunks, 4 sites.
  {
    Branch branch(node, 4, "large", branchHost);
    branch.Start();
    std::string block;
    while (block.size() + kRecord.size() <= 16 * 1024)
      block += kRecord;
    const auto start = Clock::now();
    Send(branchHost, branch.port, 4, (64u << 20) / block.size(), block, 0);
    const double seconds = branch.CaughtUp(start);
    m.largeMbPerSecond = static_cast<double>(FolderBytes(branch.folder.Data())) / 1e6 / seconds;
    m.forwarded += FolderBytes(branch.folder.Data());
  }
  // 3. One site, 500 records a second as separate chunks.
  {
    Branch branch(node, 1, "steady", branchHost);
    branch.Start();
    Send(branchHost, branch.port, 1, static_cast<std::size_t>(options.steadySeconds) * 500, kRecord,
         2000);
    const auto stopped = Clock::now();
    m.steadyLag = branch.CaughtUp(stopped);
    m.forwarded += FolderBytes(branch.folder.Data());
  }
  // 4. A backlog over 999 sites, in finished files at the start.
  {
    Branch backlog(node, 999, "backlog", branchHost);
    m.backlogBytes = WriteBacklog(backlog.folder.Data(), options.backlogMb);
    const auto start = Clock::now();
    backlog.Start();
    m.backlogSeconds = backlog.CaughtUp(start);
    m.forwarded += m.backlogBytes;
  }
  // 5. A gatherer of the whole stream, beside the node.
  m.gatherMbPerSecond = GatherAll(node, nodeHost, m.forwarded, m.gathered);
  return m;
}

// What `streams` plain TCP streams together move from `from` to `to` in
// `bytes`: MB a second, the link's own limit as the test network makes it.
double PlainStreamMbPerSecond(const TestHost& from, const TestHost& to, std::size_t bytes,
                              int streams = 1) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  to.Run([&] {
    acceptor.open(asio::ip::tcp::v4());
    acceptor.bind({asio::ip::make_address_v4(to.Address()), 0});
    acceptor.listen();
  });
  const std::uint16_t port = acceptor.local_endpoint().port();
  std::vector<std::thread> readers;
  for (int i = 0; i < streams; ++i) {
    readers.emplace_back([&] {
      asio::ip::tcp::socket socket = acceptor.accept();
      std::vector<char> buffer(1 << 20);
      std::error_code ec;
      while (!ec)
        socket.read_some(asio::buffer(buffer), ec);
    });
  }
  const auto start = Clock::now();
  from.Run([&] {
    // Threads started here are on the host too.
    std::vector<std::thread> senders;
    for (int i = 0; i < streams; ++i) {
      senders.emplace_back([&] {
        asio::ip::tcp::socket socket(io);
        socket.connect({asio::ip::make_address_v4(to.Address()), port});
        const std::vector<char> block(1 << 20, 'x');
        for (std::size_t sent = 0; sent < bytes / static_cast<std::size_t>(streams);
             sent += block.size())
          asio::write(socket, asio::buffer(block));
        socket.shutdown(asio::ip::tcp::socket::shutdown_send);
      });
    }
    for (auto& sender : senders)
      sender.join();
  });
  for (auto& reader : readers)
    reader.join();
  return static_cast<double>(bytes) / 1e6 /
         std::chrono::duration<double>(Clock::now() - start).count();
}

void Header(const std::string& title) {
  std::printf("%s\n%-50s %12s %-10s %-22s %s\n", title.c_str(), "measure", "value", "unit", "goal",
              "");
}

// A row; `goal` empty: one without a goal.
void Report(const char* what, double value, const char* unit, const char* goal = "",
            bool met = true) {
  std::printf("%-50s %12.1f %-10s %-22s %s\n", what, value, unit, goal,
              *goal == '\0' ? "" : (met ? "met" : "MISSED"));
}

void ReportLoopback(const Measures& m) {
  Header("On loopback, one nats-server with JetStream (file storage, R1):");
  Report("forwarder, one-record chunks, 50 sites", m.recordsPerSecond, "records/s",
         ">= 200000 records/s", m.recordsPerSecond >= 200000);
  Report("forwarder, 16 KiB chunks, 4 sites", m.largeMbPerSecond, "MB/s");
  Report("one site at 500 records/s: behind at its end", m.steadyLag, "s");
  Report("backlog over 999 sites: drain rate", m.BacklogMbPerSecond(), "MB/s");
  std::printf("  (backlog %.0f MB drained in %.1f s)\n", static_cast<double>(m.backlogBytes) / 1e6,
              m.backlogSeconds);
  Report("gatherer, the node's store on this same disk", m.gatherMbPerSecond, "MB/s", ">= 300 MB/s",
         m.gatherMbPerSecond >= 300);
  std::printf("  (gathered %.0f MB of the %.0f MB forwarded)\n",
              static_cast<double>(m.gathered) / 1e6, static_cast<double>(m.forwarded) / 1e6);
  if (m.gatheredApart == 0) {
    std::printf("  (not measured with the node's store apart: no /dev/shm here)\n");
    return;
  }
  Report("gatherer, the node's store in memory", m.gatherApartMbPerSecond, "MB/s", ">= 300 MB/s",
         m.gatherApartMbPerSecond >= 300);
  std::printf("  (gathered %.0f MB of a backlog over 999 sites)\n",
              static_cast<double>(m.gatheredApart) / 1e6);
}

void ReportLink(const Measures& m, const std::string& delay, const std::string& sendBufferMax,
                double plainMbPerSecond, double tunedMbPerSecond, double fourMbPerSecond) {
  Header("Over the link, delayed " + delay +
         " ms each way (branch and sites on one test host, the node and the gatherer on "
         "another; the branch's TCP send buffers up to " +
         (sendBufferMax == "0" ? std::string("the system's limit") : sendBufferMax + " bytes") +
         "):");
  Report("the link itself: one plain TCP stream, system's buffers", plainMbPerSecond, "MB/s");
  if (sendBufferMax != "0")
    Report("the link itself: one plain TCP stream, buffers as set", tunedMbPerSecond, "MB/s");
  Report("the link itself: four plain TCP streams together", fourMbPerSecond, "MB/s");
  Report("forwarder, one-record chunks, 50 sites", m.recordsPerSecond, "records/s");
  Report("forwarder, 16 KiB chunks, 4 sites", m.largeMbPerSecond, "MB/s");
  Report("one site at 500 records/s: behind at its end", m.steadyLag, "s", "< 2 s",
         m.steadyLag < 2);
  Report("backlog over 999 sites: drain rate", m.BacklogMbPerSecond(), "MB/s", ">= 50 MB/s",
         m.BacklogMbPerSecond() >= 50);
  std::printf("  (backlog %.0f MB drained in %.1f s)\n", static_cast<double>(m.backlogBytes) / 1e6,
              m.backlogSeconds);
  Report("gatherer, the whole stream (beside the node)", m.gatherMbPerSecond, "MB/s");
  std::printf("  (gathered %.0f MB of the %.0f MB forwarded)\n",
              static_cast<double>(m.gathered) / 1e6, static_cast<double>(m.forwarded) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string delay = "50+10";
  std::string sendBufferMax = std::to_string(16 << 20);
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--records") == 0)
      options.records = std::stoul(argv[i + 1]);
    else if (std::strcmp(argv[i], "--backlog-mb") == 0)
      options.backlogMb = std::stod(argv[i + 1]);
    else if (std::strcmp(argv[i], "--steady-seconds") == 0)
      options.steadySeconds = std::stoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--delay") == 0)
      delay = argv[i + 1];
    else if (std::strcmp(argv[i], "--send-buffer-max") == 0)
      sendBufferMax = argv[i + 1];
    else if (std::strcmp(argv[i], "--only") == 0)
      only = argv[i + 1];
  }
  try {
    if (only != "link") {
      Measures m = Measure(options, {}, {});
      if (std::filesystem::is_directory("/dev/shm"))
        m.gatherApartMbPerSecond = GatherApart(options, m.gatheredApart);
      ReportLoopback(m);
    }
    if (only == "loopback")
      return 0;
    if (const std::string reason = pbx::testing::TestNetwork::Unavailable(); !reason.empty()) {
      std::printf("Not measured over a delayed link: no test network can be made here: %s\n",
                  reason.c_str());
      return 0;
    }
    pbx::testing::TestNetwork network;
    const TestHost nodeHost{&network, network.AddHost("198.18.0.1")};
    const TestHost branchHost{&network, network.AddHost("198.18.0.2")};
    network.Delay(branchHost.host, delay);
    const double plain = PlainStreamMbPerSecond(branchHost, nodeHost, 256u << 20);
    double tuned = plain;
    if (sendBufferMax != "0") {
      if (!network.SetSysctl(branchHost.host, "net.ipv4.tcp_wmem", "4096 16384 " + sendBufferMax))
        throw std::runtime_error("cannot set net.ipv4.tcp_wmem on the branch's host");
      tuned = PlainStreamMbPerSecond(branchHost, nodeHost, 256u << 20);
    }
    // Whether more connections would carry more: the link's limit in all.
    const double four = PlainStreamMbPerSecond(branchHost, nodeHost, 256u << 20, 4);
    const Measures m = Measure(options, nodeHost, branchHost);
    ReportLink(m, delay, sendBufferMax, plain, tuned, four);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "gather_throughput: %s\n", failure.what());
    return 1;
  }
  return 0;
}
