/*
 * Runs the collector as a child process and gives tests the means to steer it and to judge its
 * output. Start writes the settings file and remembers the descriptor limit, then Launch spawns
 * the process and waits until it is ready; Restart goes through Launch again, so folder, port and
 * limit carry over. Every launch replaces `process`, and Log() reads from that object, so text
 * needed from an earlier run must be copied before Restart. The log helpers work on such copies
 * and share one rule for where an entry begins.
 */
#include "collector_fixture.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>

#include "loopback_client.hpp"
#include "raw_connection.hpp"
#include "site_files.hpp"

namespace pbx::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 10s;
constexpr auto kExitLimit = 15s;

// The order matters: serviceKeys must come before the [Sites] header to count as service settings,
// and its last line needs its line end, or the header would be glued to it.
std::string SettingsText(std::uint16_t port, const RunSettings& settings) {
  return "[TCP Server Service]\nfile_interval=" + std::to_string(settings.fileInterval) +
         "\ndisconnect_interval=" + std::to_string(settings.disconnectInterval) +
         "\nlocal_port=" + std::to_string(port) +
         "\nappend_return=0\nmax_count=" + std::to_string(settings.maxCount) + "\n" +
         settings.serviceKeys + "[Sites]\n" + settings.sites;
}

}  // namespace

CollectorFixture::CollectorFixture() {
  IgnoreBrokenPipes();
}

void CollectorFixture::Start(const RunSettings& settings) {
  folder.WriteSettings(SettingsText(port, settings));
  descriptorLimit_ = settings.descriptorLimit;
  Launch();
}

void CollectorFixture::Restart() {
  ASSERT_TRUE(process->WaitForExit(kExitLimit).has_value()) << "the last process still runs";
  Launch();
}

void CollectorFixture::Launch() {
  if (descriptorLimit_ > 0) {
    // Lowered for the collector alone: this process could not raise its own
    // hard limit again.
    const std::string limit = std::to_string(descriptorLimit_);
    // With a limit of 64 and the default arguments this runs `prlimit --nofile=64:64 -- <program>
    // --debug`. prlimit replaces itself with the program, so the signals sent through `process`
    // reach the collector.
    std::vector<std::string> command{"--nofile=" + limit + ":" + limit, "--",
                                     folder.Program().string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    process =
        std::make_unique<ChildProcess>("/usr/bin/prlimit", command, folder.Path(), environment);
  } else {
    process = folder.Start(arguments, environment);
  }
  // The UDP socket is bound after the listener listens: a datagram sent in
  // between would find no socket. So both are awaited.
  const bool started = WaitUntil(
      [&] {
        // An early exit also ends the wait, so a collector that refuses its settings fails at once
        // instead of after the full limit; the assertion below tells the two outcomes apart.
        return !process->Running() ||
               (Log().find("Service attempted to start") != std::string::npos && Listening(port) &&
                UdpBound(port));
      },
      kStartLimit);
  ASSERT_TRUE(started && process->Running()) << "the collector did not start:\n" << Log();
}

int CollectorFixture::Terminate() {
  process->Signal(SIGTERM);
  return process->WaitForExit(kExitLimit).value_or(-1);
}

void CollectorFixture::Kill() {
  process->Signal(SIGKILL);
  process->WaitForExit(kExitLimit);
}

std::size_t CollectorFixture::Count(std::string_view log, std::string_view text) {
  std::size_t count = 0;
  // Advancing by one character counts overlapping matches too: "aa" occurs twice in "aaa".
  for (auto at = log.find(text); at != std::string_view::npos; at = log.find(text, at + 1))
    ++count;
  return count;
}

namespace {

// "2026-12-22 10:15:07 error 109: ..."; an entry's further lines are indented.
bool BeginsEntry(std::string_view line) {
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  // The length check comes first: it covers the indexes read here and the substr(20) in Errors.
  return line.size() > 20 && isDigit(line[0]) && isDigit(line[3]) && line[4] == '-' &&
         line[10] == ' ' && line[13] == ':';
}

template <typename Visit>
void ForEachLine(std::string_view log, Visit visit) {
  for (std::size_t start = 0; start < log.size();) {
    // For a last line without a line end, find gives npos and substr cuts the huge length to what
    // is left.
    const std::string_view line = log.substr(start, log.find('\n', start) - start);
    visit(line);
    start += line.size() + 1;
  }
}

}  // namespace

std::size_t CollectorFixture::EntryCount(std::string_view log) {
  std::size_t count = 0;
  ForEachLine(log, [&](std::string_view line) { count += BeginsEntry(line); });
  return count;
}

std::string CollectorFixture::Errors(std::string_view log, std::size_t count) {
  std::string shown;
  std::size_t errors = 0;
  bool inError = false;
  ForEachLine(log, [&](std::string_view line) {
    if (BeginsEntry(line)) {
      // Date, time and their two spaces take 20 characters, so the entry's type starts at index
      // 20.
      const std::string_view kind = line.substr(20);
      inError = !kind.starts_with("information") && !kind.starts_with("success");
      errors += inError;
    }
    // Indented lines keep the state of their entry, so an error is shown whole. Errors past
    // `count` are still counted, only not shown.
    if (inError && errors <= count)
      shown += std::string(line) + "\n";
  });
  return std::to_string(errors) + " warning or error entries" +
         (errors > count ? ", the first " + std::to_string(count) : std::string()) + ":\n" + shown;
}

bool CollectorFixture::WaitForSite(int site, std::string_view expected,
                                   std::chrono::milliseconds limit) const {
  // Sizes first: the files are read only once they add up.
  return WaitUntil(
      [&] {
        return SiteBytes(folder.Data(), site) == expected.size() &&
               SiteStream(site, expected) == expected;
      },
      limit);
}

std::string CollectorFixture::SiteStream(int site, std::string_view expected) const {
  return JoinInWritingOrder(SiteFiles(folder.Data(), site), expected).joined;
}

void CollectorFixture::Figures(std::string_view fault,
                               std::initializer_list<std::pair<std::string_view, double>> figures) {
  std::string line = "[ figures  ] ";
  line.append(fault).append(":");
  for (const auto& [name, value] : figures) {
    char text[64];
    // Whole values print without decimals, such as 300; others get four significant digits, so
    // 2.34567 becomes 2.346.
    const bool whole = value == std::floor(value) && std::fabs(value) < 1e15;
    std::snprintf(text, sizeof text, whole ? "%.0f" : "%.4g", value);
    line.append(" ").append(name).append("=").append(text);
    RecordProperty(std::string(name), text);
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace pbx::testing
