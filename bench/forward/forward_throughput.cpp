// TCP throughput of the built collector with forwarding off, to one NATS
// node, and to a three-node JetStream cluster (three replicas), in one run;
// then how fast the forwarder publishes and how far behind it was when the
// last byte reached the files.
//   forward_throughput [--sites N] [--mb-per-site X] [--write-bytes B] [--pause-us U]
// With a pause after each write, each write arrives as a chunk of its own:
// the publish rate in messages is then what counts.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nats/nats.h>

#include "child_process.hpp"
#include "forwarded_bytes.hpp"
#include "loopback_client.hpp"
#include "nats_cluster.hpp"
#include "program_folder.hpp"
#include "support/site_addresses.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pbx::testing::NatsCluster;

// Adds up the sizes of everything in the data folder, whichever site it belongs to. Run polls this
// to learn when the sent bytes have all reached the files, so nothing but capture files may lie in
// that folder.
std::uint64_t DataBytes(const std::filesystem::path& data) {
  std::uint64_t bytes = 0;
  // With an error code, a folder that cannot be opened gives an empty listing and a total of 0
  // instead of an exception, and the poll simply tries again.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(data, ec))
    bytes += entry.file_size(ec);
  return bytes;
}

using pbx::bench::ForwardedBytes;

// Asks the cluster itself how many messages the stream holds, over a short-lived connection of its
// own. Any step that fails leaves the answer at 0 and does not end the benchmark. The nesting
// destroys just those objects that were made, the connection last.
std::uint64_t StreamMessages(const NatsCluster& cluster) {
  natsConnection* connection = nullptr;
  if (natsConnection_ConnectTo(&connection, cluster.Urls().c_str()) != NATS_OK)
    return 0;
  jsCtx* js = nullptr;
  std::uint64_t messages = 0;
  if (natsConnection_JetStream(&js, connection, nullptr) == NATS_OK) {
    jsStreamInfo* info = nullptr;
    if (js_GetStreamInfo(&info, js, "PBX", nullptr, nullptr) == NATS_OK) {
      messages = info->State.Msgs;
      jsStreamInfo_Destroy(info);
    }
    jsCtx_Destroy(js);
  }
  natsConnection_Destroy(connection);
  return messages;
}

// The figures of one mode. The four fields from lagBytes on, bytes excepted, are filled only when
// a cluster runs; a forwardSeconds of 0 is what main takes as the sign that forwarding was off.
struct Result {
  std::string mode;
  double intakeSeconds = 0;
  std::uint64_t bytes = 0;
  std::uint64_t lagBytes = 0;
  double catchUpSeconds = 0;
  std::uint64_t messages = 0;
  double forwardSeconds = 0;
};

// Measures one mode from a fresh start: its own cluster, program folder, port and collector
// process. The cluster is declared before the folder and the collector, so it is up before the
// collector needs it and is destroyed after both.
Result Run(const std::string& mode, int nodes, int sites, std::size_t bytesPerSite,
           std::size_t writeBytes, int pauseUs) {
  std::optional<NatsCluster> cluster;
  if (nodes > 0) {
    cluster.emplace(nodes);
    // The replica count equals the node count, so three nodes each keep a copy. The subject pbx.>
    // takes in every subject with at least one more token after pbx. The stream has to carry the
    // name that StreamMessages asks for.
    cluster->CreateStream("PBX", "pbx.>", nodes, 600);
  }
  pbx::testing::ProgramFolder folder;
  const std::uint16_t port = pbx::testing::FreePort();
  // append_return=0 keeps line ends of the collector's own out of the files, so that their size
  // can be compared with the bytes sent.
  std::string settings =
      "[TCP Server Service]\nfile_interval=0\ndisconnect_interval=0\nlocal_port=" +
      std::to_string(port) + "\nappend_return=0\nmax_count=0\n[Sites]\n" +
      pbx::testing::TcpSites(1, sites);
  // Without this section the collector runs with forwarding off, which is the baseline the other
  // modes are compared with.
  if (cluster)
    settings += "[Forward]\nnats_servers=" + cluster->Urls() + "\ninstance=bench\n";
  folder.WriteSettings(settings);
  auto collector = folder.Start({"--debug"});
  if (!pbx::testing::WaitUntil([&] { return pbx::testing::Listening(port); }, 10s))
    throw std::runtime_error("the collector did not start:\n" + collector->Stderr());

  // No spaces: the cleaning trims them at a chunk's ends, and the byte count
  // tells when the files hold everything.
  std::string line = "2026-12-22;07:12:00;0049301234567;4711;00:01:33;out;trunk;12\r\n";
  // Whole lines only, as many as fit in writeBytes but at least one. The line is 62 bytes long, so
  // 16384 gives 264 lines and a block of 16368 bytes; a writeBytes of 10 still gives one line of
  // 62.
  std::string block;
  while (block.size() + line.size() <= std::max(writeBytes, line.size()))
    block += line;
  // Rounds each site's share up to whole blocks, just as the senders do, since they stop only
  // after reaching bytesPerSite. For 25 MiB and blocks of 16368 bytes that is 1602 blocks,
  // 26221536 bytes a site. A total rounded differently would end the wait below too early or leave
  // it to time out.
  const std::uint64_t total = static_cast<std::uint64_t>(sites) *
                              ((bytesPerSite + block.size() - 1) / block.size()) * block.size();
  const auto start = Clock::now();
  std::vector<std::thread> senders;
  for (int site = 1; site <= sites; ++site) {
    // The site number is captured by value because the loop changes it; the rest is shared by
    // reference and outlives the threads, which are joined below.
    senders.emplace_back([&, site] {
      pbx::testing::SiteClient client(pbx::testing::SiteAddress(site), port);
      for (std::size_t sent = 0; sent < bytesPerSite; sent += block.size()) {
        client.Send(block);
        if (pauseUs > 0)
          std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
      }
    });
  }
  for (auto& sender : senders)
    sender.join();
  // A send returns once the kernel has the bytes, so the joined senders prove nothing about the
  // files. The intake time therefore runs until the files hold the total.
  pbx::testing::WaitUntil([&] { return DataBytes(folder.Data()) >= total; }, 300s);
  Result result;
  result.mode = mode;
  result.intakeSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.bytes = DataBytes(folder.Data());
  if (cluster) {
    const auto cursors = folder.Path() / "pbxcollector.cursors";
    // Sampled right after the intake ends. The min keeps the unsigned subtraction from wrapping
    // round should the cursors add up to more than the size read a moment before.
    result.lagBytes = result.bytes - std::min(result.bytes, ForwardedBytes(cursors));
    const auto caughtAt = Clock::now();
    pbx::testing::WaitUntil([&] { return ForwardedBytes(cursors) >= result.bytes; }, 600s);
    result.catchUpSeconds = std::chrono::duration<double>(Clock::now() - caughtAt).count();
    // Counted from the first send and not from the end of the intake, so the publish rates cover
    // the time in which intake and forwarding ran side by side.
    result.forwardSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.messages = StreamMessages(*cluster);
  }
  collector->Signal(SIGTERM);
  collector->WaitForExit(30s);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  int sites = 4;
  double mbPerSite = 25;
  std::size_t writeBytes = 16 * 1024;
  int pauseUs = 0;
  // Options come in pairs of name and value; the bound i + 1 keeps a last name without a value
  // from reading past the arguments.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--sites") == 0)
      sites = std::stoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--mb-per-site") == 0)
      mbPerSite = std::stod(argv[i + 1]);
    else if (std::strcmp(argv[i], "--write-bytes") == 0)
      writeBytes = std::stoul(argv[i + 1]);
    else if (std::strcmp(argv[i], "--pause-us") == 0)
      pauseUs = std::stoi(argv[i + 1]);
  }
  try {
    std::vector<Result> results;
    // The modes run one after the other, so they do not compete for the processor or the disk. The
    // size may be a fraction: 0.5 becomes 524288 bytes.
    results.push_back(Run("forwarding off", 0, sites,
                          static_cast<std::size_t>(mbPerSite * (1 << 20)), writeBytes, pauseUs));
    results.push_back(Run("one node", 1, sites, static_cast<std::size_t>(mbPerSite * (1 << 20)),
                          writeBytes, pauseUs));
    results.push_back(Run("three nodes, R3", 3, sites,
                          static_cast<std::size_t>(mbPerSite * (1 << 20)), writeBytes, pauseUs));
    std::printf(
        "%d TCP sites, %.2f MiB each, writes of up to %zu bytes %d us apart; the lag is read "
        "from the cursor file, saved once a second\n",
        sites, mbPerSite, writeBytes, pauseUs);
    std::printf("%-16s %10s %12s %14s %12s %14s %12s\n", "mode", "intake MB/s", "lag at end",
                "catch-up s", "messages", "publish msg/s", "forward MB/s");
    for (const auto& r : results) {
      // Reported in units of 10^6 bytes, whereas the option counts in 2^20: 25 MiB a site shows up
      // as about 26.2 MB.
      const double mb = static_cast<double>(r.bytes) / 1e6;
      if (r.forwardSeconds == 0) {
        std::printf("%-16s %10.1f %12s %14s %12s %14s %12s\n", r.mode.c_str(), mb / r.intakeSeconds,
                    "-", "-", "-", "-", "-");
        continue;
      }
      std::printf("%-16s %10.1f %10.1fMB %14.2f %12llu %14.0f %12.1f\n", r.mode.c_str(),
                  mb / r.intakeSeconds, static_cast<double>(r.lagBytes) / 1e6, r.catchUpSeconds,
                  static_cast<unsigned long long>(r.messages),
                  static_cast<double>(r.messages) / r.forwardSeconds, mb / r.forwardSeconds);
    }
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "forward_throughput: %s\n", failure.what());
    return 1;
  }
  return 0;
}
