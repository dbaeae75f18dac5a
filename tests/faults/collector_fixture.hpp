#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "loopback_client.hpp"
#include "program_folder.hpp"
#include "support/site_addresses.hpp"

namespace pbx::testing {

/// The settings of one run of the collector. No line end is added to chunks, so
/// that the files hold exactly what the sites sent, cleaned, however the
/// system splits it into chunks.
struct RunSettings {
  int fileInterval = 0;
  int maxCount = 0;
  int disconnectInterval = 0;
  /// The body of the section [Sites] (TcpSites, UdpSite).
  std::string sites;
  /// More lines of [TCP Server Service], each ending in a line end.
  std::string serviceKeys{};
  /// When above 0, the soft and the hard limit of open descriptors the
  /// collector starts with (through prlimit).
  unsigned long descriptorLimit = 0;
};

/// The built collector run in debug mode from a program folder of its own, on a
/// port of its own; killed by the folder's child process guard if a test ends
/// early.
class CollectorFixture : public ::testing::Test {
 protected:
  CollectorFixture();

  /// Writes the settings and starts the collector; a fatal failure unless it
  /// listens and its UDP socket is bound within 10 s. Use under ASSERT_NO_FATAL_FAILURE.
  void Start(const RunSettings& settings);
  /// Starts a new process in the same folder with the same settings, once the
  /// last one has ended.
  void Restart();
  /// Sends SIGTERM; the exit status, or -1 when it is still running after 15 s.
  int Terminate();
  /// Sends SIGKILL and reaps the process.
  void Kill();

  /// The event log of the current process (its standard error).
  std::string Log() const { return process->Stderr(); }
  /// How often `text` occurs in `log`.
  static std::size_t Count(std::string_view log, std::string_view text);
  /// The number of entries in `log`: lines that begin with the entry's date and
  /// time (an entry's further lines are indented).
  static std::size_t EntryCount(std::string_view log);
  /// The first `count` error entries of `log` (of any type but information and
  /// success), with the number of them all: what a failure message shows.
  static std::string Errors(std::string_view log, std::size_t count = 10);

  /// Waits up to `limit` until the files of `site` hold `expected` (as the site
  /// sent it, cleaned) joined in writing order.
  bool WaitForSite(int site, std::string_view expected, std::chrono::milliseconds limit) const;
  /// The site's files joined in writing order, as far as `expected` shows it.
  std::string SiteStream(int site, std::string_view expected) const;

  /// Prints the figures a fault produced, one line, and records them with the
  /// test's result.
  static void Figures(std::string_view fault,
                      std::initializer_list<std::pair<std::string_view, double>> figures);

  std::uint16_t port = FreePort();
  /// Entries ("NAME=value") added to the environment of the processes that
  /// Start and Restart begin.
  std::vector<std::string> environment;
  /// The command line they are given: debug mode, unless a test runs the
  /// service mode (no argument, with NOTIFY_SOCKET in `environment`).
  std::vector<std::string> arguments{"--debug"};
  ProgramFolder folder;
  std::unique_ptr<ChildProcess> process;

 private:
  void Launch();
  unsigned long descriptorLimit_ = 0;
};

}  // namespace pbx::testing
