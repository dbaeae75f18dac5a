/*
 * Lets tests drive a network intake through real loopback sockets and judge it by the files and
 * log entries it leaves. Clients send with blocking calls, and what they sent is handled when the
 * test then runs the fixture's loop, so each check waits on a condition instead of a fixed delay.
 * Site lookups read the data folder afresh each time.
 */
#include "intake_fixture.hpp"

#include <algorithm>

#include <asio/connect.hpp>
#include <asio/ip/address.hpp>
#include <asio/write.hpp>

#include "intake/socket_control.hpp"
#include "support/run_until.hpp"

namespace pbx::testing {

TcpPeer::TcpPeer(asio::io_context& io, const std::string& sourceIp, std::uint16_t port)
    : socket_(io) {
  socket_.open(asio::ip::tcp::v4());
  // Binding before connecting fixes the source address, by which the site table tells senders
  // apart; port 0 lets the system pick a free one.
  socket_.bind({asio::ip::make_address(sourceIp), 0});
  socket_.connect({asio::ip::make_address("127.0.0.1"), port});
  localPort_ = socket_.local_endpoint().port();
}

void TcpPeer::Send(std::string_view text) {
  asio::write(socket_, asio::buffer(text.data(), text.size()));
}

// Tries to read one byte without blocking. End of stream or a reset counts as closed and is
// remembered; no data yet leaves the answer false, and a byte that did arrive is discarded.
bool TcpPeer::SawClose() {
  if (closed_)
    return true;
  socket_.non_blocking(true);
  char byte = 0;
  std::error_code ec;
  socket_.read_some(asio::buffer(&byte, 1), ec);
  reset_ = ec == asio::error::connection_reset;
  closed_ = ec == asio::error::eof || reset_;
  return closed_;
}

void TcpPeer::Reset() {
  // A linger time of zero makes close drop the connection with a reset.
  socket_.set_option(asio::socket_base::linger(true, 0));
  socket_.close();
}

void TcpPeer::Close() {
  socket_.shutdown(asio::socket_base::shutdown_both);
  socket_.close();
}

void TcpPeer::ShutdownSend() {
  socket_.shutdown(asio::socket_base::shutdown_send);
}

void SendDatagram(asio::io_context& io, const std::string& sourceIp, std::uint16_t port,
                  std::string_view text) {
  asio::ip::udp::socket socket(io, {asio::ip::make_address(sourceIp), 0});
  socket.send_to(asio::buffer(text.data(), text.size()),
                 {asio::ip::make_address("127.0.0.1"), port});
}

// Members are built in their declared order, so the folder, file system and clock exist before the
// objects that use them.
IntakeFixture::IntakeFixture()
    : dataFolder(data.WithSeparator()),
      files(*fso, *clock, reporting, sites, dataFolder),
      finaliser(*fso, reporting, files, dataFolder),
      writer(reporting, files, finaliser, settings),
      intake(io, reporting, ui, sites, writer, limitClock) {}

IntakeFixture::~IntakeFixture() {
  // Runs while the loop, writer and log that the intake refers to still exist.
  intake.Shutdown();
}

void IntakeFixture::AddTcpSite(std::int16_t site, const std::string& ip) {
  sites.byAddress[ip] = std::to_string(site);
  intake.Sockets().CreateElement(site);
  intake.Sockets().SetTag(site, std::to_string(site));
  sites.maxSite = std::max(sites.maxSite, site);
}

void IntakeFixture::AddUdpSite(const std::string& key, const std::string& ip) {
  sites.byAddress[ip] = key;
}

void IntakeFixture::Start() {
  intake.Sockets().SetListenerPort(port);
  intake.Sockets().SetUdpPort(port);
  intake.Listen();
  intake.Bind();
}

bool IntakeFixture::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // Unqualified, the name would find this member instead of the free function.
  return testing::RunUntil(io, done, limit);
}

bool IntakeFixture::RunUntilSiteHolds(std::int32_t site, const std::string& text) {
  return RunUntil([&] { return SiteText(site) == text; });
}

bool IntakeFixture::RunUntilLogged(std::int16_t type, std::int32_t id, std::string_view prefix) {
  return RunUntil([&] {
    for (const auto& e : log.StartingWith(prefix)) {
      if (e.type == type && e.id == id)
        return true;
    }
    return false;
  });
}

std::vector<std::string> IntakeFixture::SiteFiles(std::int32_t site) const {
  // The underscore keeps site 1 from matching files of site 12.
  const std::string prefix = std::to_string(site) + "_";
  std::vector<std::string> names;
  for (const auto& name : FileNames(data.Path())) {
    if (name.starts_with(prefix))
      names.push_back(name);
  }
  return names;
}

std::string IntakeFixture::SiteText(std::int32_t site) const {
  std::string text;
  for (const auto& name : SiteFiles(site))
    text += ReadFile(data.Path() / name);
  return text;
}

std::vector<LoggedEntry> IntakeFixture::Logged(std::string_view prefix) const {
  return log.StartingWith(prefix);
}

std::vector<LoggedEntry> IntakeFixture::Errors() const {
  std::vector<LoggedEntry> errors;
  for (const auto& e : log.entries) {
    if (e.type == 1)
      errors.push_back(e);
  }
  return errors;
}

}  // namespace pbx::testing
