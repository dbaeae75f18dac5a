/*
 * Runs the collector on a host of a test network and measures from outside what it received. SetUp
 * makes the network, each AddExchange adds a host and a line of site settings, and StartCollector
 * writes those settings out once, so every exchange must be added before it. The checks then draw
 * on three sources: the socket tables of the collector's host, the files in its data folder and
 * its log.
 */
#include "network_fixture.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <unordered_map>

#include "site_files.hpp"
#include "support/call_records.hpp"

namespace pbx::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 10s;

// The hexadecimal form /proc/net/tcp gives an address in.
std::string ProcAddress(const std::string& address) {
  in_addr raw{};
  ::inet_pton(AF_INET, address.c_str(), &raw);
  char text[16];
  std::snprintf(text, sizeof text, "%08X", raw.s_addr);
  return text;
}

// The lines of one of /proc/net's tables as this thread's namespace has it.
std::vector<std::string> ProcNetLines(const std::string& table) {
  // /proc/net would follow the process's main thread, which need not be in the namespace the
  // calling thread has entered. A table that cannot be opened gives no lines.
  std::ifstream in("/proc/thread-self/net/" + table);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// Whether a line of /proc/net/tcp or udp has local port `port` and `state`.
bool Holds(const std::string& line, std::uint16_t port, const std::string& state) {
  // The table's heading passes through here too, but its second word does not end in a port. Ports
  // are four upper-case hexadecimal digits, so 5000 is sought as ":1388".
  std::istringstream fields(line);
  std::string slot, local, remote, st;
  fields >> slot >> local >> remote >> st;
  char portText[8];
  std::snprintf(portText, sizeof portText, ":%04X", port);
  return local.ends_with(portText) && st == state;
}

}  // namespace

std::string ExchangeAddress(int site) {
  return "198.18.0." + std::to_string(10 + site);
}

void NetworkFixture::SetUp() {
  // The skip leaves SetUp at once, so `network` stays null; TearDown still runs and resets null
  // pointers, which does nothing.
  if (const std::string reason = TestNetwork::Unavailable(); !reason.empty())
    GTEST_SKIP() << "no test network can be made here: " << reason;
  network = std::make_unique<TestNetwork>();
  collectorHost = network->AddHost(kCollectorAddress);
  begun_ = std::chrono::steady_clock::now();
}

void NetworkFixture::TearDown() {
  process.reset();  // the collector goes before its host
  network.reset();
}

int NetworkFixture::AddExchange(int site, bool udp, int lossPercent) {
  const std::string address = ExchangeAddress(site);
  const int host = network->AddHost(address, lossPercent, kCollectorAddress, port);
  hostOfSite[site] = host;
  sites_ += std::to_string(site) + "=" + address + (udp ? ",udp\n" : "\n");
  return host;
}

void NetworkFixture::StartCollector(const std::string& extraSettings) {
  // `extraSettings` lands just ahead of "[Sites]", so it must end with a line break or that
  // heading is lost.
  folder.WriteSettings("[TCP Server Service]\nfile_interval=0\ndisconnect_interval=0\nlocal_port=" +
                       std::to_string(port) + "\nappend_return=0\nmax_count=0\n" + extraSettings +
                       "[Sites]\n" + sites_);
  // env finds ip on the path; ip execs the collector, so the pid is its own.
  process = std::make_unique<ChildProcess>(
      "/usr/bin/env",
      std::vector<std::string>{"ip", "netns", "exec", network->Namespace(collectorHost),
                               folder.Program().string(), "--debug"},
      folder.Path());
  // A collector that exits ends the wait early; the assertion below tells that from a real start.
  // It returns only from this method, so callers need ASSERT_NO_FATAL_FAILURE.
  const bool started = WaitUntil(
      [&] {
        return !process->Running() ||
               (Log().find("Service attempted to start") != std::string::npos && SocketsReady());
      },
      kStartLimit);
  ASSERT_TRUE(started && process->Running()) << "the collector did not start:\n" << Log();
}

bool NetworkFixture::SocketsReady() const {
  bool listening = false, bound = false;
  network->RunOnHost(collectorHost, [&] {
    // State 0A is a listening TCP socket; 07 is what an unconnected UDP socket shows. Both are
    // required, even when no site uses UDP.
    for (const auto& line : ProcNetLines("tcp"))
      listening = listening || Holds(line, port, "0A");
    for (const auto& line : ProcNetLines("udp"))
      bound = bound || Holds(line, port, "07");
  });
  return listening && bound;
}

std::vector<std::uint16_t> NetworkFixture::EstablishedFrom(const std::string& address) const {
  const std::string remote = ProcAddress(address) + ":";
  std::vector<std::uint16_t> ports;
  network->RunOnHost(collectorHost, [&] {
    for (const auto& line : ProcNetLines("tcp")) {
      std::istringstream fields(line);
      std::string slot, local, peer;
      fields >> slot >> local >> peer;
      // State 01 is established. What follows the peer's address and colon is its port in
      // hexadecimal, which can be compared with TcpExchange::LocalPort.
      if (Holds(line, port, "01") && peer.starts_with(remote))
        ports.push_back(
            static_cast<std::uint16_t>(std::stoul(peer.substr(remote.size()), nullptr, 16)));
    }
  });
  return ports;
}

std::uint64_t NetworkFixture::UdpSocketDrops() const {
  std::uint64_t drops = 0;
  network->RunOnHost(collectorHost, [&] {
    for (const auto& line : ProcNetLines("udp")) {
      if (!Holds(line, port, "07"))
        continue;
      const std::size_t last = line.find_last_of(' ');
      drops += std::stoull(line.substr(last + 1));
    }
  });
  return drops;
}

DatagramLanding NetworkFixture::Datagrams(int site, std::size_t sent) const {
  // Each record that was sent starts at zero sightings, in its cleaned form. A record met three
  // times counts once as found and twice as duplicate.
  std::unordered_map<std::string, int> seen;
  for (std::size_t seq = 0; seq < sent; ++seq)
    seen.emplace(Cleaned(CallRecord(site, static_cast<std::int64_t>(seq))), 0);
  DatagramLanding landing;
  for (const auto& file : SiteFiles(folder.Data(), site)) {
    const std::string& text = file.contents;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t crlf = text.find("\r\n", at);
      // A tail without CRLF is taken as a piece of its own, so a half-written record counts as
      // foreign.
      const std::size_t end = crlf == std::string::npos ? text.size() : crlf + 2;
      const auto found = seen.find(text.substr(at, end - at));
      if (found == seen.end())
        ++landing.foreign;
      else if (found->second++ == 0)
        ++landing.found;
      else
        ++landing.duplicates;
      at = end;
    }
  }
  return landing;
}

std::size_t NetworkFixture::Records(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

bool NetworkFixture::NoWarnings() const {
  const std::string log = Log();
  const std::size_t warnings = std::stoul(Errors(log, 0));
  // Only the closing warning is tolerated: one warning that is this one passes, two with one of
  // them this fails.
  return warnings == Count(log, "warning 108: Windows Task Manager is closing the application.");
}

double NetworkFixture::Elapsed() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begun_).count();
}

void NetworkFixture::TableRow(std::string_view fault, std::size_t recordsSent,
                              std::size_t recordsInFiles) {
  // Entries are counted from the log as it stands now, so a row written after the collector has
  // ended includes its last ones. Seconds run from the end of SetUp and keep one decimal: 12.34
  // becomes 12.3.
  Figures(fault, {{"records_sent", static_cast<double>(recordsSent)},
                  {"records_in_files", static_cast<double>(recordsInFiles)},
                  {"entries", static_cast<double>(EntryCount(Log()))},
                  {"seconds", std::round(Elapsed() * 10) / 10}});
}

}  // namespace pbx::testing
