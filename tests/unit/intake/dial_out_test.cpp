// Dial-out sites: exchanges that serve their records on a port of their own
// and wait for the collector to connect, played by SimulatedExchange on the
// test's loop at the site's address.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "config/login_script.hpp"
#include "core/run_time_error.hpp"
#include "core/text.hpp"
#include "intake_fixture.hpp"
#include "simulated_exchange.hpp"
#include "support/call_records.hpp"

namespace pbx::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::int16_t kSite = 21;
const std::string kAddress = "127.0.0.21";

LoginStep Expect(std::string text) {
  return {LoginStep::Kind::kExpect, text, "expect:" + text};
}
LoginStep Send(std::string text, bool secret = false) {
  return {LoginStep::Kind::kSend, text, secret ? "send:{secret:hall}" : "send:" + text, secret};
}

class DialOutTest : public IntakeFixture {
 protected:
  // A dial-out site in the table, with its site socket, dialled at the
  // exchange's port; `login` names a script of dial.logins.
  void AddDialSite(const SimulatedExchange& exchange, const std::string& login = {}) {
    AddTcpSite(kSite, kAddress);
    SiteEntry entry;
    entry.number = kSite;
    entry.key = std::to_string(kSite);
    entry.address = kAddress;
    entry.options.dial = exchange.Port();
    if (!login.empty())
      entry.options.login = login;
    sites.entries.push_back(entry);
  }

  void StartDialing() {
    Start();
    intake.StartDialing(dial);
  }

  std::size_t Count(std::string_view prefix) const { return Logged(prefix).size(); }

  DialSettings dial;
};

TEST_F(DialOutTest, RecordsServedAfterTheConnectLandInOrder) {
  SimulatedExchange exchange(io, kAddress);
  AddDialSite(exchange);
  StartDialing();
  const std::string served = CallRecords(kSite, 0, 200);
  exchange.Send(served.substr(0, 5000));
  exchange.Send(served.substr(5000));
  EXPECT_TRUE(RunUntilSiteHolds(kSite, LowerAscii(served))) << SiteText(kSite).size();
  EXPECT_EQ(exchange.Accepted(), 1u);
  const auto connected =
      Logged("Connected to site 21 at " + kAddress + ":" + std::to_string(exchange.Port()));
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].type, kTypeInformation);
  EXPECT_TRUE(Errors().empty());
}

// The exchange drops the link in the middle of a record and takes the next
// connection: what it sent before lands, the link comes back after the
// back-off, and what it serves then lands once, after the rest.
TEST_F(DialOutTest, ALinkDroppedMidRecordComesBackAndEveryServedRecordLandsOnce) {
  SimulatedExchange exchange(io, kAddress);
  AddDialSite(exchange);
  StartDialing();
  const std::string before = CallRecords(kSite, 0, 50) + "partial rec";
  exchange.Send(before);
  ASSERT_TRUE(RunUntilSiteHolds(kSite, LowerAscii(before)));
  const auto droppedAt = std::chrono::steady_clock::now();
  exchange.Drop();
  const std::string after = "ord\r\n" + CallRecords(kSite, 50, 50);
  exchange.Send(after);
  EXPECT_TRUE(RunUntilSiteHolds(kSite, LowerAscii(before + after))) << SiteText(kSite).size();
  EXPECT_GE(std::chrono::steady_clock::now() - droppedAt, 1s) << "no back-off before redialling";
  EXPECT_EQ(exchange.Accepted(), 2u);
  const auto lost = Logged("Link to site 21 at " + kAddress);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].type, kTypeWarning);
  EXPECT_NE(lost[0].message.find("closed"), std::string::npos) << lost[0].message;
  const auto back = Logged("Connected to site 21");
  ASSERT_EQ(back.size(), 2u);
  EXPECT_NE(back[1].message.find("again, after "), std::string::npos) << back[1].message;
  EXPECT_NE(back[1].message.find(" down and 1 attempt"), std::string::npos) << back[1].message;
  // The peer's close is the dial-out link's own entry, not the accepted
  // connection's.
  EXPECT_EQ(Count(kAddress + ":"), 0u);
}

// An exchange that is down for a long time: the attempts back off, and one
// warning says so; its return is one entry with the attempts it took.
TEST_F(DialOutTest, AnExchangeDownForLongGivesOneWarningAndBacksOff) {
  SimulatedExchange exchange(io, kAddress);
  exchange.GoDown();
  AddDialSite(exchange);
  StartDialing();
  // Attempts at 0, 1, 3 and 7 s; the exchange comes back after the third.
  const auto started = std::chrono::steady_clock::now();
  RunUntil([] { return false; }, 4s);
  exchange.ComeUp();
  ASSERT_TRUE(RunUntil([&] { return exchange.Accepted() == 1; }, 10s));
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GE(waited, 7.0) << "the fourth attempt should come 7 s after the first";
  const auto failed = Logged("Can't connect to site 21 at " + kAddress);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].type, kTypeWarning);
  EXPECT_NE(failed[0].message.find("refused"), std::string::npos) << failed[0].message;
  const auto back = Logged("Connected to site 21");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_NE(back[0].message.find(" and 4 attempts"), std::string::npos) << back[0].message;
}

struct LoginCase {
  const char* name;
  std::vector<SimulatedExchange::Prompt> prompts;
  std::vector<LoginStep> steps;
  std::size_t pieceBytes;
};
void PrintTo(const LoginCase& c, std::ostream* os) {
  *os << c.name;
}

class DialOutLogin : public DialOutTest, public ::testing::WithParamInterface<LoginCase> {};

// The login's bytes go to no file; the records after it land whole.
TEST_P(DialOutLogin, TheLoginIsNoDataAndTheRecordsAfterItLand) {
  SimulatedExchange exchange(io, kAddress);
  exchange.SetLogin(GetParam().prompts, GetParam().pieceBytes);
  dial.logins["hall"] = {"hall", GetParam().steps};
  AddDialSite(exchange, "hall");
  StartDialing();
  const std::string served = CallRecords(kSite, 0, 30);
  exchange.Send(served);
  EXPECT_TRUE(RunUntilSiteHolds(kSite, LowerAscii(served))) << SiteText(kSite);
  EXPECT_TRUE(exchange.LoggedIn());
  EXPECT_EQ(exchange.Accepted(), 1u);
  EXPECT_EQ(Count("Login failed"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Logins, DialOutLogin,
    ::testing::Values(
        LoginCase{"PromptsSplitAcrossReads",
                  {{"\r\nLogin: ", "SMDR\r"}, {"Password: ", "pw\r"}},
                  {Expect("Login:"), Send("SMDR\r"), Expect("Password:"), Send("pw\r", true)},
                  2},
        LoginCase{"PromptsWhole",
                  {{"Login:", "SMDR\r"}, {"Password:", "pw\r"}},
                  {Expect("Login:"), Send("SMDR\r"), Expect("Password:"), Send("pw\r", true)},
                  64},
        LoginCase{"BinaryHello",
                  {{"", std::string("\x02\x00\x00\x00", 4)}},
                  {Send(std::string("\x02\x00\x00\x00", 4))},
                  64}),
    [](const auto& info) { return std::string(info.param.name); });

// The exchange asks for something the script does not expect: the login
// times out, the link is closed and dialled again after the back-off.
TEST_F(DialOutTest, AWrongPromptTimesOutAndTheLinkIsDialledAgain) {
  SimulatedExchange exchange(io, kAddress);
  exchange.SetLogin({{"User: ", "SMDR\r"}});
  dial.loginTimeout = 1;
  dial.logins["hall"] = {"hall", {Expect("Login:"), Send("SMDR\r")}};
  AddDialSite(exchange, "hall");
  StartDialing();
  ASSERT_TRUE(RunUntil([&] { return exchange.Accepted() == 2; }, 10s));
  const auto failed = Logged("Login failed to site 21 at " + kAddress);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].type, kTypeWarning);
  EXPECT_NE(failed[0].message.find("no \"expect:Login:\" within 1 s"), std::string::npos)
      << failed[0].message;
  EXPECT_TRUE(SiteText(kSite).empty()) << "login bytes reached a file";
  EXPECT_EQ(Count("Connected to site 21"), 0u);
}

TEST_F(DialOutTest, AnInboundRequestFromADialOutSitesAddressIsRefused) {
  SimulatedExchange exchange(io, kAddress);
  AddDialSite(exchange);
  StartDialing();
  ASSERT_TRUE(
      RunUntilLogged(kTypeInformation, EventIdOf(EventKind::kDialLinkUp), "Connected to site 21"));
  TcpPeer intruder(clientIo, kAddress, port);
  intruder.Send("not through here\r\n");
  ASSERT_TRUE(RunUntil([&] { return intruder.SawClose(); }));
  const auto refused = Logged("Connection request refused: " + kAddress);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].message.find("site 21 is configured to be dialled"), std::string::npos)
      << refused[0].message;
  EXPECT_EQ(refused[0].id, EventIdOf(EventKind::kDialledSiteRefused));
  EXPECT_EQ(refused[0].site, kSite);
  const auto up = Logged("Connected to site 21");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].site, kSite);
  // The dialled link is untouched and still carries the site's records.
  const std::string served = CallRecords(kSite, 0, 10);
  exchange.Send(served);
  EXPECT_TRUE(RunUntilSiteHolds(kSite, LowerAscii(served)));
  EXPECT_EQ(SiteText(kSite).find("not through here"), std::string::npos);
}

// The periodic disconnect reads what the link holds, closes it, and the link
// is dialled again at once, with no warning: the service closed it.
TEST_F(DialOutTest, ThePeriodicDisconnectReadsTheLinkAndDialsAgainAtOnce) {
  SimulatedExchange exchange(io, kAddress);
  AddDialSite(exchange);
  StartDialing();
  const std::string before = CallRecords(kSite, 0, 20);
  exchange.Send(before);
  ASSERT_TRUE(RunUntil([&] { return exchange.LoggedIn(); }));
  // The records are on their way, not yet read, when the disconnect comes.
  RunUntil([] { return false; }, 50ms);
  const auto disconnectedAt = std::chrono::steady_clock::now();
  intake.DisconnectAll();
  intake.Listen();
  ASSERT_TRUE(RunUntil([&] { return exchange.Accepted() == 2; }));
  EXPECT_LT(std::chrono::steady_clock::now() - disconnectedAt, 1s) << "the redial waited";
  const std::string after = CallRecords(kSite, 20, 20);
  exchange.Send(after);
  EXPECT_TRUE(RunUntilSiteHolds(kSite, LowerAscii(before + after))) << SiteText(kSite).size();
  EXPECT_EQ(Count("Link to site"), 0u);
  EXPECT_EQ(Count("Can't connect"), 0u);
}

// The stop: the link's records are read and nothing dials again.
TEST_F(DialOutTest, TheStopReadsTheLinkAndDialsNoMore) {
  SimulatedExchange exchange(io, kAddress);
  AddDialSite(exchange);
  StartDialing();
  const std::string served = CallRecords(kSite, 0, 20);
  exchange.Send(served);
  ASSERT_TRUE(RunUntil([&] { return exchange.LoggedIn(); }));
  RunUntil([] { return false; }, 50ms);
  intake.StopDialing();
  intake.DisconnectAll();
  files.CloseAllFiles();
  RunUntil([] { return false; }, 1500ms);
  EXPECT_EQ(SiteText(kSite), LowerAscii(served));
  EXPECT_EQ(exchange.Accepted(), 1u);
}

// A reload adds a dial-out site to an intake already dialling: its link
// comes up; removed again, the link is read, closed and never dialled again,
// and its site socket is gone.
TEST_F(DialOutTest, ASiteAddedWhileDiallingIsDialledAndOneRemovedIsReadClosedAndNotDialled) {
  StartDialing();
  SimulatedExchange exchange(io, kAddress);
  SiteEntry entry;
  entry.number = kSite;
  entry.key = std::to_string(kSite);
  entry.address = kAddress;
  entry.options.dial = exchange.Port();
  sites.entries.push_back(entry);
  sites.byAddress[kAddress] = entry.key;
  sites.maxSite = kSite;
  intake.AddSite(entry);
  const std::string served = CallRecords(kSite, 0, 20);
  exchange.Send(served);
  ASSERT_TRUE(RunUntilSiteHolds(kSite, LowerAscii(served))) << SiteText(kSite).size();
  const std::string last = CallRecords(kSite, 20, 5);
  exchange.Send(last);
  RunUntil([] { return false; }, 50ms);
  intake.RemoveSite(kSite);
  EXPECT_EQ(SiteText(kSite), LowerAscii(served + last)) << "the drain left data unread";
  ASSERT_TRUE(RunUntil([&] { return exchange.SawClose(); })) << "the link stayed open";
  RunUntil([] { return false; }, 1500ms);
  EXPECT_EQ(exchange.Accepted(), 1u) << "a removed site was dialled again";
  EXPECT_THROW(intake.Sockets().SetTag(kSite, "21"), RunTimeError) << "its site socket stayed";
  // Added once more, it is a site like any other.
  intake.AddSite(entry);
  ASSERT_TRUE(RunUntil([&] { return exchange.Accepted() == 2u; }));
}

}  // namespace
}  // namespace pbx::testing
