// pbx_load: plays TCP and UDP exchanges from their own loopback addresses
// against a running collector, then checks that every byte landed, lower-cased,
// in the right site's files.
//
//   pbx_load --port 5005 --data DIR --tcp 50 --tcp-mb 20 --udp 1 --udp-mb 1
//   pbx_load --port 5005 --tcp 50 --udp 1 --write-ini pbxcollector.ini
//   pbx_load --port 5005 --data DIR --tcp 20 --tcp-mb 1 --connect-records 500
//
// With --connect-records K, once the streams have landed and been checked,
// each TCP site makes K connections more, back to back, each sending one
// record and closing: connections per second, and every record found.
//
// The data folder must hold no files of the played sites when it starts. A
// site's files are joined in name order, which is the order they were written
// in only while a site opens at most one file a second (no count-driven
// rotation under load). With append_return on, the CR LF after each chunk
// shows where chunks ended, so chunks/s can be told; without it, lines/s.
// Bench/load/run starts pbx_load_harness for it on a fresh folder.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/write.hpp>

#include "landing_check.hpp"
#include "load_sites.hpp"
#include "named_arguments.hpp"
#include "support/call_records.hpp"
#include "support/site_addresses.hpp"

namespace pbx::load {

using testing::AppendRecord;
using testing::kLineBytes;
using testing::Records;
using testing::SiteAddress;

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string host = "127.0.0.1";
  int port = 5005;
  SitePlan plan{1, 0, 0};
  double tcpMb = 1;
  double udpMb = 1;
  std::uint64_t udpLines = 10;
  double udpRate = 0;  // datagrams per second per UDP site; 0: as fast as possible
  std::string data;
  double settleSeconds = 2;
  double timeoutSeconds = 600;
  double maxLossPercent = 100;
  std::uint64_t connectRecords = 0;  // connections of one record each per TCP site
  std::string writeIni;
};

[[noreturn]] void Usage(const std::string& problem) {
  std::cerr << "pbx_load: " << problem << "\n"
            << "usage: pbx_load --port P --data DIR [--host 127.0.0.1] [--tcp N] [--tcp-mb X]\n"
               "         [--udp M] [--udp-mb Y] [--udp-lines K] [--udp-rate R] [--first-site F]\n"
               "         [--settle S] [--timeout S] [--max-loss PERCENT] [--connect-records K]\n"
               "       pbx_load --port P --tcp N --udp M [--first-site F] --write-ini FILE\n";
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  auto given = pbx::load::NamedArguments(argc, argv, Usage);
  Options o;
  auto take = [&](const char* name, auto& field) {
    const auto found = given.find(name);
    if (found == given.end())
      return;
    if constexpr (std::is_same_v<std::decay_t<decltype(field)>, std::string>) {
      field = found->second;
    } else {
      field = static_cast<std::decay_t<decltype(field)>>(std::stod(found->second));
    }
    given.erase(found);
  };
  take("host", o.host);
  take("port", o.port);
  take("first-site", o.plan.first);
  take("tcp", o.plan.tcp);
  take("udp", o.plan.udp);
  take("tcp-mb", o.tcpMb);
  take("udp-mb", o.udpMb);
  take("udp-lines", o.udpLines);
  take("udp-rate", o.udpRate);
  take("data", o.data);
  take("settle", o.settleSeconds);
  take("timeout", o.timeoutSeconds);
  take("max-loss", o.maxLossPercent);
  take("connect-records", o.connectRecords);
  take("write-ini", o.writeIni);
  if (!given.empty())
    Usage("unknown option --" + given.begin()->first);
  if (o.plan.first < 0 || o.plan.tcp < 0 || o.plan.udp < 0 || o.plan.LastSite() > 999 ||
      (o.plan.tcp > 0 && o.plan.first < 1)) {
    Usage("sites must lie within 1 to 999 (a UDP site may be 0)");
  }
  if (o.udpLines < 1 || o.udpLines > 600)
    Usage("--udp-lines must lie within 1 to 600");
  if (o.writeIni.empty() && o.data.empty())
    Usage("--data is needed for the check");
  return o;
}

std::uint64_t RecordsFor(double mb) {
  return static_cast<std::uint64_t>(mb * 1e6 / kLineBytes + 0.5);
}

void WriteIni(const Options& o) {
  std::ofstream ini(o.writeIni, std::ios::binary);
  ini << "[TCP Server Service]\r\nfile_interval=600\r\ndisconnect_interval=28800\r\n"
      << "local_port=" << o.port << "\r\nappend_return=1\r\nmax_count=0\r\n\r\n[Sites]\r\n";
  for (int site = o.plan.first; site <= o.plan.LastSite(); ++site) {
    ini << site << "=" << SiteAddress(site) << (o.plan.IsUdp(site) ? ",udp" : "") << "\r\n";
  }
  if (!ini)
    Usage("cannot write " + o.writeIni);
}

// One TCP exchange: connects from its address, sends its records in blocks and
// closes in order.
void PlayTcpSite(asio::io_context& io, const Options& o, int site, std::uint64_t records,
                 std::atomic<int>& failures) {
  try {
    asio::ip::tcp::socket socket(io);
    socket.open(asio::ip::tcp::v4());
    socket.bind({asio::ip::make_address(SiteAddress(site)), 0});
    socket.connect({asio::ip::make_address(o.host), static_cast<std::uint16_t>(o.port)});
    constexpr std::uint64_t kBlockRecords = 640;
    std::string block;
    for (std::uint64_t seq = 0; seq < records; seq += kBlockRecords) {
      block.clear();
      for (std::uint64_t r = seq; r < std::min(records, seq + kBlockRecords); ++r) {
        AppendRecord(block, site, r);
      }
      asio::write(socket, asio::buffer(block));
    }
    socket.shutdown(asio::socket_base::shutdown_send);
    socket.close();
  } catch (const std::exception& e) {
    std::cerr << "pbx_load: TCP site " << site << ": " << e.what() << "\n";
    ++failures;
  }
}

// One TCP exchange that opens a connection per record: `count` times, connects,
// sends record `first` + i and closes in order.
void PlayConnectPerRecordSite(asio::io_context& io, const Options& o, int site, std::uint64_t first,
                              std::uint64_t count, std::atomic<int>& failures) {
  try {
    const asio::ip::tcp::endpoint target(asio::ip::make_address(o.host),
                                         static_cast<std::uint16_t>(o.port));
    for (std::uint64_t seq = first; seq < first + count; ++seq) {
      asio::ip::tcp::socket socket(io);
      socket.open(asio::ip::tcp::v4());
      socket.bind({asio::ip::make_address(SiteAddress(site)), 0});
      socket.connect(target);
      asio::write(socket, asio::buffer(Records(site, seq, 1)));
      socket.shutdown(asio::socket_base::shutdown_send);
      // As an exchange that watches its connection does: the next one only
      // once the collector has taken this one and closed it. Without the wait
      // the players queue closed connections faster than any server accepts
      // them, the listener's queue overflows, and each dropped request costs
      // its player the system's one-second wait before it asks again.
      char rest[64];
      std::error_code ended;
      while (!ended)
        socket.read_some(asio::buffer(rest), ended);
      socket.close();
    }
  } catch (const std::exception& e) {
    std::cerr << "pbx_load: TCP site " << site << " (a connection per record): " << e.what()
              << "\n";
    ++failures;
  }
}

// One UDP exchange: datagrams of `udpLines` records, paced when asked.
void PlayUdpSite(asio::io_context& io, const Options& o, int site, std::uint64_t records,
                 std::atomic<std::uint64_t>& datagramsSent, std::atomic<int>& failures,
                 Clock::time_point& finished) {
  try {
    asio::ip::udp::socket socket(io, {asio::ip::make_address(SiteAddress(site)), 0});
    const asio::ip::udp::endpoint target(asio::ip::make_address(o.host),
                                         static_cast<std::uint16_t>(o.port));
    const auto period = o.udpRate > 0 ? std::chrono::duration<double>(1.0 / o.udpRate)
                                      : std::chrono::duration<double>(0);
    auto due = Clock::now();
    for (std::uint64_t seq = 0; seq < records; seq += o.udpLines) {
      if (o.udpRate > 0) {
        due += std::chrono::duration_cast<Clock::duration>(period);
        std::this_thread::sleep_until(due);
      }
      const std::string datagram = Records(site, seq, std::min(o.udpLines, records - seq));
      socket.send_to(asio::buffer(datagram), target);
      ++datagramsSent;
    }
    finished = Clock::now();
  } catch (const std::exception& e) {
    std::cerr << "pbx_load: UDP site " << site << ": " << e.what() << "\n";
    ++failures;
  }
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Waits until the files of `sites` stop growing for the settling time, or the
// time-out counted from `start`; returns when they last grew.
Clock::time_point AwaitLanding(const Options& o, const std::filesystem::path& folder,
                               const std::vector<int>& sites, Clock::time_point start) {
  const auto deadline = start + std::chrono::duration<double>(o.timeoutSeconds);
  std::uint64_t size = LandedBytes(folder, sites);
  auto lastGrowth = Clock::now();
  const auto settle = std::chrono::duration<double>(o.settleSeconds);
  while (Clock::now() - lastGrowth < settle && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::uint64_t now = LandedBytes(folder, sites);
    if (now != size) {
      size = now;
      lastGrowth = Clock::now();
    }
  }
  return lastGrowth;
}

// The TCP sites open a connection per record, all at once: connections per
// second until the last record landed, and whether every one did.
bool RunConnectPerRecord(const Options& o, const std::filesystem::path& folder,
                         std::uint64_t firstRecord) {
  std::vector<int> sites;
  for (int site = o.plan.first; site < o.plan.first + o.plan.tcp; ++site)
    sites.push_back(site);
  asio::io_context io;
  std::atomic<int> failures{0};
  const auto start = Clock::now();
  std::vector<std::thread> players;
  for (const int site : sites) {
    players.emplace_back(PlayConnectPerRecordSite, std::ref(io), std::cref(o), site, firstRecord,
                         o.connectRecords, std::ref(failures));
  }
  for (auto& player : players)
    player.join();
  const auto sent = Clock::now();
  const auto landed = AwaitLanding(o, folder, sites, start);
  std::uint64_t found = 0;
  for (const int site : sites)
    found += RecordsFound(folder, site, firstRecord, o.connectRecords);
  const std::uint64_t connections = sites.size() * o.connectRecords;
  const double elapsed = std::max(Seconds(landed - start), 1e-3);
  std::printf(
      "TCP, a connection per record: %zu sites x %llu connections sent in %.2f s, landed in "
      "%.2f s: %.0f connections/s, %llu of %llu records landed\n",
      sites.size(), static_cast<unsigned long long>(o.connectRecords), Seconds(sent - start),
      elapsed, connections / elapsed, static_cast<unsigned long long>(found),
      static_cast<unsigned long long>(connections));
  return failures == 0 && found == connections;
}

int Run(const Options& o) {
  const std::filesystem::path folder = o.data;
  std::vector<int> sites;
  for (int site = o.plan.first; site <= o.plan.LastSite(); ++site)
    sites.push_back(site);
  for (int site : sites) {
    if (!SiteFiles(folder, site).empty()) {
      std::cerr << "pbx_load: " << folder << " holds files of site " << site << " already\n";
      return 2;
    }
  }
  const std::uint64_t tcpRecords = RecordsFor(o.tcpMb);
  const std::uint64_t udpRecords = RecordsFor(o.udpMb);
  std::printf(
      "pbx_load: %d TCP sites x %.1f MB, %d UDP sites x %.1f MB (%llu records a datagram, %s) -> "
      "%s:%d\n",
      o.plan.tcp, o.tcpMb, o.plan.udp, o.udpMb, static_cast<unsigned long long>(o.udpLines),
      o.udpRate > 0 ? (std::to_string(o.udpRate) + " datagrams/s a site").c_str() : "unpaced",
      o.host.c_str(), o.port);

  asio::io_context io;
  std::atomic<int> failures{0};
  std::atomic<std::uint64_t> datagramsSent{0};
  const auto start = Clock::now();
  std::vector<std::thread> players;
  std::vector<Clock::time_point> udpFinished(sites.size(), start);
  for (std::size_t k = 0; k < sites.size(); ++k) {
    const int site = sites[k];
    if (o.plan.IsUdp(site)) {
      players.emplace_back(PlayUdpSite, std::ref(io), std::cref(o), site, udpRecords,
                           std::ref(datagramsSent), std::ref(failures), std::ref(udpFinished[k]));
    } else {
      players.emplace_back(PlayTcpSite, std::ref(io), std::cref(o), site, tcpRecords,
                           std::ref(failures));
    }
  }
  for (auto& player : players)
    player.join();
  const auto sent = Clock::now();

  // Landed once the files stop growing for the settling time.
  const auto lastGrowth = AwaitLanding(o, folder, sites, start);
  const double elapsed = Seconds(lastGrowth - start);

  bool ok = failures == 0;
  std::uint64_t tcpBytes = 0, chunks = 0, udpBytes = 0, datagramsLanded = 0;
  for (int site : sites) {
    const SiteCheck check = o.plan.IsUdp(site)
                                ? CheckUdpSite(folder, site, udpRecords, o.udpLines)
                                : CheckTcpSite(folder, site, Records(site, 0, tcpRecords));
    if (!check.intact) {
      std::cerr << "pbx_load: site " << site << ": " << check.problem << "\n";
      ok = false;
    }
    (o.plan.IsUdp(site) ? udpBytes : tcpBytes) += check.bytes;
    if (!o.plan.IsUdp(site))
      chunks += check.chunks;
    datagramsLanded += check.datagramsLanded;
  }
  const double tcpMbLanded = tcpBytes / 1e6;
  std::printf("sent in %.2f s; landed in %.2f s\n", Seconds(sent - start), elapsed);
  std::printf("TCP: %.1f of %.1f MB landed: %.1f MB/s, %.0f lines/s", tcpMbLanded,
              o.plan.tcp * tcpRecords * kLineBytes / 1e6, tcpMbLanded / elapsed,
              tcpBytes / kLineBytes / elapsed);
  if (chunks > 0) {
    std::printf(", %llu chunks, %.0f chunks/s (%.0f KB a chunk)\n",
                static_cast<unsigned long long>(chunks), chunks / elapsed, tcpBytes / 1e3 / chunks);
  } else {
    std::printf(" (chunks not seen: append_return is off)\n");
  }
  if (o.plan.udp > 0) {
    const double loss =
        datagramsSent == 0 ? 0 : 100.0 * (datagramsSent - datagramsLanded) / datagramsSent;
    const double udpSeconds =
        Seconds(*std::max_element(udpFinished.begin(), udpFinished.end()) - start);
    std::printf(
        "UDP: %llu datagrams sent in %.2f s, %llu landed (%.1f MB): %.0f datagrams/s, loss %.2f "
        "%%\n",
        static_cast<unsigned long long>(datagramsSent.load()), udpSeconds,
        static_cast<unsigned long long>(datagramsLanded), udpBytes / 1e6,
        datagramsLanded / std::max(udpSeconds, 1e-3), loss);
    if (loss > o.maxLossPercent)
      ok = false;
  }
  if (o.connectRecords > 0 && o.plan.tcp > 0) {
    // After the check above, which joins a site's files in name order: the
    // connections' files are many to a second.
    if (!RunConnectPerRecord(o, folder, tcpRecords))
      ok = false;
  }
  std::printf("%s\n", ok ? "check: every byte sent over TCP landed in its site's files, in order"
                         : "check: FAILED");
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace pbx::load

int main(int argc, char** argv) {
  const auto options = pbx::load::Parse(argc, argv);
  if (!options.writeIni.empty()) {
    pbx::load::WriteIni(options);
    return 0;
  }
  return pbx::load::Run(options);
}
