// The forwarder and the gatherer against one JetStream node on loopback, in
// one run:
//   1. one-record chunks: 50 sites each writing records one per write; the
//      records a second the forwarder put in the stream;
//   2. large chunks: 4 sites writing 16 KiB at a time; MB a second;
//   3. one site sending 500 records a second as separate chunks for 60 s;
//      how far behind the stream was when it stopped (the catch-up time);
//   4. a backlog of 1 GB over 999 sites' finished files, found at the start;
//      the time the forwarder takes to drain it;
//   5. a gatherer started on the stream then; the MB a second it writes.
//   gather_throughput [--records N] [--backlog-mb M] [--steady-seconds S]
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

#include "child_process.hpp"
#include "forward/cursor_file.hpp"
#include "loopback_client.hpp"
#include "nats_cluster.hpp"
#include "program_folder.hpp"
#include "support/site_addresses.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pbx::testing::NatsCluster;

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

std::uint64_t ForwardedBytes(const std::filesystem::path& cursors) {
  try {
    std::uint64_t bytes = 0;
    for (const auto& [file, cursor] : pbx::forward::LoadCursors(cursors.string()))
      bytes += cursor.bytes;
    return bytes;
  } catch (const std::exception&) {
    return 0;
  }
}

// A branch collector forwarding to `cluster`, with `sites` TCP sites.
struct Branch {
  pbx::testing::ProgramFolder folder;
  std::uint16_t port = pbx::testing::FreePort();
  std::unique_ptr<pbx::testing::ChildProcess> process;

  Branch(const NatsCluster& cluster, int sites, const std::string& instance) {
    folder.WriteSettings(
        "[TCP Server Service]\nfile_interval=0\ndisconnect_interval=0\n"
        "local_port=" +
        std::to_string(port) + "\nappend_return=0\n[Sites]\n" + pbx::testing::TcpSites(1, sites) +
        "[Forward]\nnats_servers=" + cluster.Urls() + "\ninstance=" + instance + "\n");
  }
  void Start() {
    process = folder.Start({"--debug"});
    if (!pbx::testing::WaitUntil([&] { return pbx::testing::Listening(port); }, 30s))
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

// Sites 1..sites each send `writes` blocks of `block`, `pauseUs` apart.
void Send(std::uint16_t port, int sites, std::size_t writes, const std::string& block,
          int pauseUs) {
  std::vector<std::thread> senders;
  for (int site = 1; site <= sites; ++site) {
    senders.emplace_back([&, site] {
      pbx::testing::SiteClient client(pbx::testing::SiteAddress(site), port);
      for (std::size_t i = 0; i < writes; ++i) {
        client.Send(block);
        if (pauseUs > 0)
          std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
      }
    });
  }
  for (auto& sender : senders)
    sender.join();
}

void Report(const char* what, double value, const char* unit, const char* goal, bool met) {
  std::printf("%-58s %12.1f %-10s %-22s %s\n", what, value, unit, goal, met ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t records = 20000;  // per site of the 50
  double backlogMb = 1024;
  int steadySeconds = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--records") == 0)
      records = std::stoul(argv[i + 1]);
    else if (std::strcmp(argv[i], "--backlog-mb") == 0)
      backlogMb = std::stod(argv[i + 1]);
    else if (std::strcmp(argv[i], "--steady-seconds") == 0)
      steadySeconds = std::stoi(argv[i + 1]);
  }
  try {
    NatsCluster node(1, "max_payload: 1048576\n");
    node.CreateStream("PBX", "pbx.>", 1, 120);

    std::uint64_t forwardedTotal = 0;  // what the stream holds, all branches
    // 1. One-record chunks, 50 sites.
    double recordsPerSecond = 0;
    {
      Branch branch(node, 50, "one");
      branch.Start();
      const auto start = Clock::now();
      Send(branch.port, 50, records, kRecord, 0);
      const double seconds = branch.CaughtUp(start);
      recordsPerSecond = 50.0 * static_cast<double>(records) / seconds;
      forwardedTotal += FolderBytes(branch.folder.Data());
    }
    // 2. Large chunks, 4 sites.
    double largeMbPerSecond = 0;
    {
      Branch branch(node, 4, "large");
      branch.Start();
      std::string block;
      while (block.size() + kRecord.size() <= 16 * 1024)
        block += kRecord;
      const auto start = Clock::now();
      Send(branch.port, 4, (64u << 20) / block.size(), block, 0);
      const double seconds = branch.CaughtUp(start);
      largeMbPerSecond = static_cast<double>(FolderBytes(branch.folder.Data())) / 1e6 / seconds;
      forwardedTotal += FolderBytes(branch.folder.Data());
    }
    // 3. One site, 500 records a second as separate chunks.
    double steadyLag = 0;
    {
      Branch branch(node, 1, "steady");
      branch.Start();
      Send(branch.port, 1, static_cast<std::size_t>(steadySeconds) * 500, kRecord, 2000);
      const auto stopped = Clock::now();
      steadyLag = branch.CaughtUp(stopped);
      forwardedTotal += FolderBytes(branch.folder.Data());
    }
    // 4. A backlog over 999 sites, in finished files at the start.
    double backlogSeconds = 0;
    std::uint64_t backlogBytes = 0;
    Branch backlog(node, 999, "backlog");
    {
      std::filesystem::create_directories(backlog.folder.Data());
      // Whole records, about backlogMb MiB over all sites (the node keeps
      // at most 2 GB).
      std::string block;
      while (block.size() < (64u << 10))
        block += kRecord;
      const std::size_t perSite =
          static_cast<std::size_t>(backlogMb * (1 << 20) / 999) / block.size() + 1;
      for (int site = 1; site <= 999; ++site) {
        std::ofstream out(
            backlog.folder.Data() / (std::to_string(site) + "_20261222071200AAAAA.dat"),
            std::ios::binary);
        for (std::size_t i = 0; i < perSite; ++i)
          out << block;
      }
      backlogBytes = FolderBytes(backlog.folder.Data());
      const auto start = Clock::now();
      backlog.Start();
      backlogSeconds = backlog.CaughtUp(start);
      forwardedTotal += backlogBytes;
    }
    // 5. A gatherer of the whole stream.
    double gatherMbPerSecond = 0;
    std::uint64_t gathered = 0;
    std::uint64_t streamBytes = 0;
    {
      pbx::testing::ProgramFolder headquarters;
      const std::uint16_t port = pbx::testing::FreePort();
      headquarters.WriteSettings("[TCP Server Service]\nlocal_port=" + std::to_string(port) +
                                 "\n[Sites]\n[Gather]\nnats_servers=" + node.Urls() +
                                 "\nconsumer=bench\n");
      const std::uint64_t expected = forwardedTotal;
      // The server's store on disk first: its dirty pages are no part of
      // what the gatherer writes.
      ::sync();
      const auto start = Clock::now();
      auto gatherer = headquarters.Start({"--debug"});
      const auto folder = headquarters.Path() / "gathered";
      std::uint64_t last = 0;
      auto lastChange = Clock::now();
      // Until the gathered tree stops growing for 5 s (the stream is read
      // whole) or 15 minutes pass.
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
      const double seconds = std::chrono::duration<double>(lastChange - start).count();
      gatherMbPerSecond = static_cast<double>(gathered) / 1e6 / seconds;
      streamBytes = gathered;
      gatherer->Signal(SIGTERM);
      gatherer->WaitForExit(30s);
    }
    std::printf("On loopback, one nats-server with JetStream (file storage, R1):\n");
    std::printf("%-58s %12s %-10s %-22s %s\n", "measure", "value", "unit", "goal", "");
    Report("forwarder, one-record chunks, 50 sites", recordsPerSecond, "records/s",
           ">= 200000 records/s", recordsPerSecond >= 200000);
    Report("forwarder, 16 KiB chunks, 4 sites", largeMbPerSecond, "MB/s", "(today 88-92)", true);
    Report("one site at 500 records/s: behind at its end", steadyLag, "s", "< 2 s (50 ms link)",
           steadyLag < 2);
    Report("backlog over 999 sites: drain rate",
           static_cast<double>(backlogBytes) / 1e6 / backlogSeconds, "MB/s",
           ">= 50 MB/s (50 ms link)",
           static_cast<double>(backlogBytes) / 1e6 / backlogSeconds >= 50);
    std::printf("  (backlog %.0f MB drained in %.1f s)\n", static_cast<double>(backlogBytes) / 1e6,
                backlogSeconds);
    Report("gatherer, the whole stream", gatherMbPerSecond, "MB/s", ">= 300 MB/s",
           gatherMbPerSecond >= 300);
    std::printf("  (gathered %.0f MB of the %.0f MB forwarded)\n",
                static_cast<double>(streamBytes) / 1e6, static_cast<double>(forwardedTotal) / 1e6);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "gather_throughput: %s\n", failure.what());
    return 1;
  }
  return 0;
}
