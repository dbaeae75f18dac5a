// A dial-out site under the built collector, beside an accepting TCP site and
// a UDP site: the collector connects to an exchange that serves its records on
// a port of its own after a login, and at the stop every record of all three
// sites is in finished files. A secrets file others may read stops the start.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "collector_fixture.hpp"
#include "raw_connection.hpp"
#include "support/call_records.hpp"
#include "support/same_bytes.hpp"
#include "support/site_addresses.hpp"

namespace pbx::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kDialled = 21;
constexpr int kAccepting = 22;
constexpr int kUdp = 23;
constexpr int kRecords = 300;
constexpr const char* kSecret = "pw-7Hq2v";

// An exchange that waits to be dialled: it listens on its site's address,
// asks for a login, then serves `records` in pieces and keeps the link open
// until the collector closes it. Every wait is bounded.
class WaitingExchange {
 public:
  WaitingExchange(std::string_view address, std::string records) : records_(std::move(records)) {
    listener_ = ListenOn(address, port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~WaitingExchange() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::uint16_t Port() const { return port_; }
  bool LoggedIn() const { return loggedIn_; }
  bool Served() const { return served_; }
  bool SawClose() const { return sawClose_; }

 private:
  void Serve() {
    const int link = Accept();
    if (link < 0)
      return;
    // The prompts go out in pieces, as a slow exchange sends them.
    if (SendAll(link, "\r\nLog") && SendAll(link, "in: ") &&
        Read(link, "SMDR\r") == ReadEnd::kText && SendAll(link, "Password:") &&
        Read(link, std::string(kSecret) + "\r") == ReadEnd::kText) {
      loggedIn_ = true;
      bool sent = true;
      for (std::size_t at = 0; sent && at < records_.size(); at += 1000)
        sent = SendAll(link, std::string_view(records_).substr(at, 1000));
      served_ = sent;
      sawClose_ = Read(link, {}) == ReadEnd::kClosed;
    }
    ::close(link);
  }

  int Accept() { return AcceptWithin(listener_, stop_); }

  static bool SendAll(int link, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(link, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0)
        return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  enum class ReadEnd { kText, kClosed, kFailed };
  // Reads until `text` has come (never, for no text) or the peer closes; a
  // failure, the test's end and 30 s are kFailed.
  ReadEnd Read(int link, std::string_view text) {
    std::string seen;
    for (int waited = 0; !stop_ && waited < 300; ++waited) {
      pollfd ready{link, POLLIN, 0};
      if (::poll(&ready, 1, 100) != 1)
        continue;
      char buffer[512];
      const ssize_t got = ::recv(link, buffer, sizeof buffer, 0);
      if (got <= 0)
        return got == 0 ? ReadEnd::kClosed : ReadEnd::kFailed;
      seen.append(buffer, static_cast<std::size_t>(got));
      if (!text.empty() && seen.find(text) != std::string::npos)
        return ReadEnd::kText;
    }
    return ReadEnd::kFailed;
  }

  std::string records_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> loggedIn_{false};
  std::atomic<bool> served_{false};
  std::atomic<bool> sawClose_{false};
  std::thread thread_;
};

class DialOutSites : public CollectorFixture {
 protected:
  void WriteSecrets(mode_t mode) const {
    const auto path = folder.Path() / "pbxcollector.secrets";
    std::ofstream(path) << "# the exchange's login\npbx_password=" << kSecret << "\n";
    ::chmod(path.c_str(), mode);
  }
  static std::string Sites(std::uint16_t exchangePort) {
    return std::to_string(kDialled) + "=" + SiteAddress(kDialled) +
           ",dial=" + std::to_string(exchangePort) + ",login=desk\n" + std::to_string(kAccepting) +
           "=" + SiteAddress(kAccepting) + "\n" + std::to_string(kUdp) + "=" + SiteAddress(kUdp) +
           ",udp\n" +
           "[Login desk]\n1=expect:Login:\n2=send:SMDR\\r\n3=expect:Password:\n"
           "4=send:{secret:pbx_password}\\r\n";
  }
};

TEST_F(DialOutSites, EveryRecordOfADialledAnAcceptingAndAUdpSiteIsInFinishedFilesAtTheStop) {
  const std::string dialled = CallRecords(kDialled, 0, kRecords);
  WaitingExchange exchange(SiteAddress(kDialled), dialled);
  WriteSecrets(0600);
  ASSERT_NO_FATAL_FAILURE(Start({.sites = Sites(exchange.Port())}));

  const std::string accepting = CallRecords(kAccepting, 0, kRecords);
  RawConnection client(SiteAddress(kAccepting), port);
  ASSERT_EQ(client.Send(accepting), accepting.size());
  std::string datagrams;
  DatagramSocket udp(SiteAddress(kUdp));
  for (int i = 0; i < kRecords; ++i) {
    const std::string record = CallRecords(kUdp, i, 1);
    // Paced, so that no datagram is lost on the way: this test is about
    // the stop, not the receive buffer.
    if (udp.Send(port, record))
      datagrams += record;
    if (i % 50 == 49)
      std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(WaitForSite(kDialled, Cleaned(dialled), 20s)) << Errors(Log());
  EXPECT_TRUE(WaitForSite(kAccepting, Cleaned(accepting), 20s)) << Errors(Log());
  EXPECT_TRUE(WaitForSite(kUdp, Cleaned(datagrams), 20s)) << Errors(Log());
  EXPECT_TRUE(exchange.LoggedIn() && exchange.Served());

  ASSERT_EQ(Terminate(), 0) << Errors(Log());
  const std::string log = Log();
  EXPECT_TRUE(SameBytes(Cleaned(dialled), folder.SiteData(kDialled, ".dat")));
  EXPECT_TRUE(SameBytes(Cleaned(accepting), folder.SiteData(kAccepting, ".dat")));
  EXPECT_TRUE(SameBytes(Cleaned(datagrams), folder.SiteData(kUdp, ".dat")));
  EXPECT_TRUE(folder.SiteData(kDialled, ".ip").empty());
  EXPECT_TRUE(WaitUntil([&] { return exchange.SawClose(); }, 5s))
      << "the stop left the exchange's link open";
  EXPECT_EQ(Count(log, "Connected to site " + std::to_string(kDialled) + " at " +
                           SiteAddress(kDialled) + ":" + std::to_string(exchange.Port())),
            1u)
      << log;
  EXPECT_EQ(log.find(kSecret), std::string::npos) << "the secret is in the log";
  EXPECT_EQ(log.find("SMDR"), std::string::npos) << "login bytes are in the log";
  EXPECT_EQ(folder.SiteData(kDialled, ".dat").find("Password"), std::string::npos)
      << "login bytes are in the site's file";
}

TEST_F(DialOutSites, ASecretsFileOthersMayReadStopsTheStartAndNothingIsDialled) {
  WaitingExchange exchange(SiteAddress(kDialled), CallRecords(kDialled, 0, 1));
  WriteSecrets(0644);
  folder.WriteSettings("[TCP Server Service]\nfile_interval=0\nlocal_port=" + std::to_string(port) +
                       "\n[Sites]\n" + Sites(exchange.Port()));
  process = folder.Start({"--debug"});
  EXPECT_EQ(process->WaitForExit(15s).value_or(-1), 78);
  const auto secrets = (folder.Path() / "pbxcollector.secrets").string();
  EXPECT_NE(Log().find("chmod 600 " + secrets), std::string::npos) << Log();
  EXPECT_EQ(Log().find(kSecret), std::string::npos) << "the secret is in the log";
  EXPECT_FALSE(exchange.LoggedIn());
  EXPECT_FALSE(Listening(port));
}

}  // namespace
}  // namespace pbx::testing
