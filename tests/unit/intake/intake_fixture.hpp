#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "capture/output_files.hpp"
#include "capture/record_writer.hpp"
#include "capture/rotation.hpp"
#include "config/settings.hpp"
#include "config/site_table.hpp"
#include "core/reporting.hpp"
#include "intake/network_intake.hpp"
#include "platform/clock.hpp"
#include "platform/file_system.hpp"
#include "stepped_clock.hpp"
#include "support/free_port.hpp"
#include "support/recording_event_log.hpp"
#include "support/temp_folder.hpp"

namespace pbx::testing {

/// An exchange over TCP: a blocking client bound to its own loopback address.
class TcpPeer {
 public:
  /// Connects from `sourceIp` to 127.0.0.1:`port`; the connection is complete
  /// once the listener's system has queued it. Throws asio::system_error.
  TcpPeer(asio::io_context& io, const std::string& sourceIp, std::uint16_t port);
  /// Sends `text` whole. Throws asio::system_error.
  void Send(std::string_view text);
  /// True once the service closed or reset the connection; never waits.
  bool SawClose();
  /// True once SawClose saw a reset rather than an orderly close.
  bool SawReset() const { return reset_; }
  /// Closes so that the service sees a reset instead of an orderly close.
  void Reset();
  /// Closes in order.
  void Close();
  /// Sends the orderly end but keeps reading, so that SawClose can tell when
  /// the service closes its end too.
  void ShutdownSend();
  std::int32_t Port() const { return localPort_; }

 private:
  asio::ip::tcp::socket socket_;
  std::int32_t localPort_ = 0;
  bool closed_ = false;
  bool reset_ = false;
};

/// Sends one datagram from `sourceIp` to 127.0.0.1:`port`.
void SendDatagram(asio::io_context& io, const std::string& sourceIp, std::uint16_t port,
                  std::string_view text);

/// The network intake over the real capture files in a fresh data folder, with
/// a recording event log and label.
class IntakeFixture : public ::testing::Test {
 protected:
  IntakeFixture();
  ~IntakeFixture() override;

  /// A TCP site: its address in the table, its site socket with its `Tag`.
  void AddTcpSite(std::int16_t site, const std::string& ip);
  /// A UDP site entered under `key` (the site number as written).
  void AddUdpSite(const std::string& key, const std::string& ip);
  /// Sets both ports, listens and binds.
  void Start();

  /// Runs the loop until `done` holds or `limit` has passed; returns `done()`.
  bool RunUntil(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10));
  /// Runs the loop until the site's files hold `text`.
  bool RunUntilSiteHolds(std::int32_t site, const std::string& text);
  /// Runs the loop until an entry of `type` and `id` begins with `prefix`.
  bool RunUntilLogged(std::int16_t type, std::int32_t id, std::string_view prefix);

  /// The names of the site's files, sorted.
  std::vector<std::string> SiteFiles(std::int32_t site) const;
  /// The site's files joined in name order.
  std::string SiteText(std::int32_t site) const;
  /// The entries whose message begins with `prefix`.
  std::vector<LoggedEntry> Logged(std::string_view prefix) const;
  /// The error entries (type 1).
  std::vector<LoggedEntry> Errors() const;

  TempFolder data;
  std::string dataFolder;
  RecordingEventLog log;
  RecordingUserInterface ui;
  Reporting reporting{log, ui, ""};
  std::unique_ptr<platform::FileSystem> fso = platform::MakeFileSystem();
  std::unique_ptr<platform::Clock> clock = platform::MakeClock();
  SiteTable sites;
  Settings settings;
  OutputFileTable files;
  Rotation finaliser;
  RecordWriter writer;
  asio::io_context io;
  asio::io_context clientIo;
  /// The time of the limits on sender reports; the files take the real time.
  SteppedClock limitClock;
  NetworkIntake intake;
  std::uint16_t port = FreePort();
};

}  // namespace pbx::testing
