// The reload under the built collector, in the mode systemd runs it: fifty
// sites stream (TCP, UDP and one that the collector dials) while the settings
// file is replaced by a bad one, then by one that adds two sites, removes one
// and changes one site's option, each time followed by SIGHUP. No unchanged
// site loses its connection or its file, and systemd hears RELOADING=1 and
// READY=1 for each reload.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "collector_fixture.hpp"
#include "pty_pair.hpp"
#include "raw_connection.hpp"
#include "site_files.hpp"
#include "support/call_records.hpp"
#include "support/same_bytes.hpp"
#include "support/site_addresses.hpp"

namespace pbx::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kLastTcp = 47;
constexpr int kUdpA = 48;
constexpr int kUdpB = 49;
constexpr int kDialled = 50;
constexpr int kRemoved = 47;
constexpr int kRetuned = 10;
constexpr int kAddedTcp = 51;
constexpr int kAddedUdp = 52;

// systemd's end of NOTIFY_SOCKET: a datagram socket bound in the test's folder.
class NotifySocket {
 public:
  explicit NotifySocket(const std::filesystem::path& path) : path_(path.string()) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot bind " + path_);
  }
  ~NotifySocket() { ::close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  std::string Env() const { return "NOTIFY_SOCKET=" + path_; }
  // The messages received until one equals `last`, or `limit` passes.
  std::vector<std::string> Until(std::string_view last, std::chrono::milliseconds limit) {
    std::vector<std::string> messages;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 50) != 1)
        continue;
      char buffer[4096];
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0)
        continue;
      messages.emplace_back(buffer, static_cast<std::size_t>(got));
      if (messages.back() == last)
        break;
    }
    return messages;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// An exchange that waits to be dialled: it takes links on its site's address
// and counts them; the test writes to the latest.
class DialledExchange {
 public:
  explicit DialledExchange(std::string_view address) {
    listener_ = ListenOn(address, port_);
    thread_ = std::thread([this] {
      while (!stop_) {
        const int link = AcceptWithin(listener_, stop_);
        if (link < 0)
          continue;
        const int earlier = link_.exchange(link);
        if (earlier >= 0)
          ::close(earlier);
        ++links_;
      }
    });
  }
  ~DialledExchange() {
    stop_ = true;
    thread_.join();
    if (link_ >= 0)
      ::close(link_);
    ::close(listener_);
  }

  std::uint16_t Port() const { return port_; }
  int Links() const { return links_; }
  bool Send(std::string_view bytes) {
    const int link = link_;
    while (link >= 0 && !bytes.empty()) {
      const ssize_t sent = ::send(link, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0)
        return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return link >= 0;
  }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> link_{-1};
  std::atomic<int> links_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct SiteFile {
  ino_t inode = 0;
  std::string name;
};

class Reload : public CollectorFixture {
 protected:
  Reload() : manager(folder.Path() / "notify.sock") {
    arguments.clear();
    environment.push_back(manager.Env());
  }

  // [Sites]: TCP 1 to `lastTcp` but `removed`, the UDP pair, the dialled one
  // and `more`.
  std::string Sites(int removedSite, const std::string& more) const {
    std::string sites;
    for (int site = 1; site <= kLastTcp; ++site) {
      if (site == removedSite)
        continue;
      sites += std::to_string(site) + "=" + SiteAddress(site) + "\n";
    }
    sites += UdpSite(kUdpA) + UdpSite(kUdpB);
    sites += std::to_string(kDialled) + "=" + SiteAddress(kDialled) +
             ",dial=" + std::to_string(exchange.Port()) + "\n";
    return sites + more;
  }
  // The whole file, as CollectorFixture::Start writes it.
  std::string Settings(const std::string& sites) const {
    return "[TCP Server Service]\nfile_interval=0\ndisconnect_interval=0\nlocal_port=" +
           std::to_string(port) + "\nappend_return=0\nmax_count=0\n[Sites]\n" + sites;
  }
  // Sends SIGHUP and waits for systemd to hear the reload's end.
  void ReloadAndWait(std::string_view entry) {
    const std::size_t before = Count(Log(), entry);
    process->Signal(SIGHUP);
    const auto heard = manager.Until("READY=1", 20s);
    ASSERT_GE(heard.size(), 2u);
    EXPECT_TRUE(heard[heard.size() - 2].starts_with("RELOADING=1\nMONOTONIC_USEC="))
        << heard[heard.size() - 2];
    EXPECT_EQ(heard.back(), "READY=1");
    ASSERT_TRUE(WaitUntil([&] { return Count(Log(), entry) > before; }, 10s)) << Log();
  }
  // Each site's one open file: its inode and name.
  std::map<int, SiteFile> OpenFiles() const {
    std::map<int, SiteFile> open;
    for (const auto& [site, files] : FilesBySite(folder.Data())) {
      for (const CaptureFile& file : files) {
        if (file.extension != ".ip")
          continue;
        struct stat status {};
        ::stat((folder.Data() / file.name).c_str(), &status);
        open[site] = {status.st_ino, file.name};
      }
    }
    return open;
  }

  NotifySocket manager;
  DialledExchange exchange{SiteAddress(kDialled)};
};

TEST_F(Reload, ABadFileChangesNothingAndAGoodOneTouchesOnlyWhatChanged) {
  ASSERT_NO_FATAL_FAILURE(Start({.sites = Sites(0, "")}));
  ASSERT_EQ(manager.Until("READY=1", 10s).back(), "READY=1");

  // Every site streams: TCP connections, datagrams, the dialled link.
  std::map<int, std::string> sent;
  std::map<int, RawConnection> clients;
  for (int site = 1; site <= kLastTcp; ++site) {
    clients.emplace(site, RawConnection(SiteAddress(site), port));
    sent[site] = CallRecords(site, 0, 20);
    ASSERT_EQ(clients.at(site).Send(sent[site]), sent[site].size());
  }
  DatagramSocket udpA(SiteAddress(kUdpA));
  DatagramSocket udpB(SiteAddress(kUdpB));
  const auto datagrams = [&](int site, DatagramSocket& socket, int first) {
    for (int i = first; i < first + 20; ++i) {
      const std::string record = CallRecords(site, i, 1);
      if (socket.Send(port, record))
        sent[site] += record;
      std::this_thread::sleep_for(1ms);
    }
  };
  datagrams(kUdpA, udpA, 0);
  datagrams(kUdpB, udpB, 0);
  ASSERT_TRUE(WaitUntil([&] { return exchange.Links() == 1; }, 20s)) << Errors(Log());
  sent[kDialled] = CallRecords(kDialled, 0, 20);
  ASSERT_TRUE(exchange.Send(sent[kDialled]));
  for (const auto& [site, text] : sent)
    ASSERT_TRUE(WaitForSite(site, Cleaned(text), 20s)) << "site " << site << Errors(Log());
  const std::map<int, SiteFile> before = OpenFiles();
  ASSERT_EQ(before.size(), sent.size());

  // A bad file: an unknown option on one site's line. Nothing changes.
  const std::string good = Sites(0, "");
  const std::size_t badLine = 8 + 11;  // six lines of the section, [Sites], then site 12's
  folder.WriteSettings(Settings(Sites(0, "").replace(good.find("12=" + SiteAddress(12)),
                                                     ("12=" + SiteAddress(12)).size(),
                                                     "12=" + SiteAddress(12) + ",colour=blue")));
  ASSERT_NO_FATAL_FAILURE(ReloadAndWait("The settings were not reloaded"));
  const std::string refusal = "The settings were not reloaded: " + folder.Settings().string() +
                              " on line " + std::to_string(badLine) +
                              ": Unknown option for site 12: colour=blue";
  EXPECT_EQ(Count(Log(), refusal), 1u) << Log();
  EXPECT_EQ(Count(Log(), "Settings reloaded from"), 0u);
  EXPECT_EQ(OpenFiles().size(), before.size());

  // A good file: two sites added, one removed, one's option changed.
  folder.WriteSettings(Settings(
      Sites(kRemoved,
            std::to_string(kAddedTcp) + "=" + SiteAddress(kAddedTcp) + "\n" + UdpSite(kAddedUdp))
          .replace(good.find(std::to_string(kRetuned) + "=" + SiteAddress(kRetuned) + "\n"),
                   (std::to_string(kRetuned) + "=" + SiteAddress(kRetuned) + "\n").size(),
                   std::to_string(kRetuned) + "=" + SiteAddress(kRetuned) + ",silence=3600\n")));
  ASSERT_NO_FATAL_FAILURE(ReloadAndWait("Settings reloaded from"));
  EXPECT_EQ(Count(Log(), "Settings reloaded from " + folder.Settings().string() +
                             ": sites added: 51, 52; sites removed: 47; sites changed: 10."),
            1u)
      << Log();

  // The removed site: its connection closed, its file finished.
  EXPECT_EQ(clients.at(kRemoved).Peer(10s), PeerState::kClosed);
  EXPECT_TRUE(
      WaitUntil([&] { return folder.SiteData(kRemoved, ".dat") == Cleaned(sent[kRemoved]); }, 10s))
      << Errors(Log());
  EXPECT_TRUE(folder.SiteData(kRemoved, ".ip").empty());

  // Every other site goes on on its connection, into the same file.
  for (int site = 1; site <= kLastTcp; ++site) {
    if (site == kRemoved)
      continue;
    const std::string more = CallRecords(site, 20, 5);
    ASSERT_EQ(clients.at(site).Send(more), more.size()) << "site " << site;
    sent[site] += more;
  }
  datagrams(kUdpA, udpA, 20);
  datagrams(kUdpB, udpB, 20);
  const std::string dialledMore = CallRecords(kDialled, 20, 5);
  ASSERT_TRUE(exchange.Send(dialledMore));
  sent[kDialled] += dialledMore;
  // The added sites land.
  RawConnection added(SiteAddress(kAddedTcp), port);
  const std::string addedText = CallRecords(kAddedTcp, 0, 10);
  ASSERT_EQ(added.Send(addedText), addedText.size());
  DatagramSocket addedUdp(SiteAddress(kAddedUdp));
  std::string addedDatagrams;
  for (int i = 0; i < 10; ++i) {
    const std::string record = CallRecords(kAddedUdp, i, 1);
    if (addedUdp.Send(port, record))
      addedDatagrams += record;
  }
  EXPECT_TRUE(WaitForSite(kAddedTcp, Cleaned(addedText), 20s)) << Errors(Log());
  EXPECT_TRUE(WaitForSite(kAddedUdp, Cleaned(addedDatagrams), 20s)) << Errors(Log());

  const std::map<int, SiteFile> after = OpenFiles();
  for (const auto& [site, text] : sent) {
    if (site == kRemoved)
      continue;
    ASSERT_TRUE(WaitForSite(site, Cleaned(text), 20s)) << "site " << site << Errors(Log());
    ASSERT_TRUE(after.contains(site)) << "site " << site;
    EXPECT_EQ(after.at(site).name, before.at(site).name) << "site " << site;
    EXPECT_EQ(after.at(site).inode, before.at(site).inode) << "site " << site;
    EXPECT_TRUE(SameBytes(Cleaned(text), folder.SiteData(site, ".ip"))) << "site " << site;
    EXPECT_TRUE(folder.SiteData(site, ".dat").empty()) << "site " << site << " was finished";
    if (site <= kLastTcp) {
      EXPECT_EQ(clients.at(site).Peer(0ms), PeerState::kOpen) << "site " << site;
    }
  }
  EXPECT_EQ(exchange.Links(), 1) << "the dialled link was dialled again";
  EXPECT_EQ(Count(Log(), "connection closed"), 1u) << Log();

  ASSERT_EQ(Terminate(), 0) << Errors(Log());
}

}  // namespace
}  // namespace pbx::testing

namespace pbx::testing {
namespace {

// A serial site through reloads: added, its port is opened; its line settings
// changed, the port is opened anew and the file of the earlier settings
// finished; removed, its port is closed (another program may open it) and its
// file finished. Every record written while the port was open is in the
// files.
TEST_F(Reload, ASerialSiteIsOpenedReopenedAndClosedByReloads) {
  constexpr int kSerial = 60;
  PtyPair pair(folder.Path() / "ttyPBX", folder.Path() / "exchange");
  ASSERT_TRUE(pair.Plug());
  const auto serialSite = [&](std::string_view options) {
    return std::to_string(kSerial) + "=serial:" + pair.Port().string() + std::string(options) +
           "\n";
  };
  ASSERT_NO_FATAL_FAILURE(Start({.sites = Sites(0, "")}));
  ASSERT_EQ(manager.Until("READY=1", 10s).back(), "READY=1");

  const std::string opened = "Serial port " + pair.Port().string() + " of site 60 open: ";
  folder.WriteSettings(Settings(Sites(0, serialSite(",baud=1200"))));
  ASSERT_NO_FATAL_FAILURE(ReloadAndWait("Settings reloaded from"));
  ASSERT_TRUE(WaitUntil([&] { return Count(Log(), opened + "1200 8N1") == 1; }, 10s)) << Log();
  const std::string first = Records(kSerial, 0, 300);
  pair.Write(first);
  ASSERT_TRUE(WaitForSite(kSerial, Cleaned(first), 20s)) << Errors(Log());

  folder.WriteSettings(Settings(Sites(0, serialSite(",baud=19200"))));
  ASSERT_NO_FATAL_FAILURE(ReloadAndWait("Settings reloaded from"));
  ASSERT_TRUE(WaitUntil([&] { return Count(Log(), opened + "19200 8N1") == 1; }, 10s)) << Log();
  EXPECT_TRUE(WaitUntil([&] { return folder.SiteData(kSerial, ".dat") == Cleaned(first); }, 10s))
      << "the file of the earlier settings is finished";
  const std::string second = Records(kSerial, 300, 300);
  pair.Write(second);
  ASSERT_TRUE(WaitForSite(kSerial, Cleaned(first + second), 20s)) << Errors(Log());

  folder.WriteSettings(Settings(Sites(0, "")));
  ASSERT_NO_FATAL_FAILURE(ReloadAndWait("Settings reloaded from"));
  EXPECT_TRUE(
      WaitUntil([&] { return folder.SiteData(kSerial, ".dat") == Cleaned(first + second); }, 10s))
      << Log();
  EXPECT_EQ(folder.SiteData(kSerial, ".ip"), "");
  // The port is free: a second collector takes it without a word of it held.
  ProgramFolder other;
  other.WriteSettings("[TCP Server Service]\nlocal_port=" + std::to_string(FreePort()) +
                      "\n[Sites]\n" + serialSite(""));
  auto rival = other.Start({"--debug"});
  EXPECT_TRUE(WaitUntil(
      [&] { return rival->Stderr().find(opened + "9600 8N1") != std::string::npos; }, 10s))
      << rival->Stderr();
  EXPECT_EQ(Count(Log(), " 123: "), 0u) << Log();
}

}  // namespace
}  // namespace pbx::testing
