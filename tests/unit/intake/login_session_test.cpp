/*
 * Checks the scripted login against bytes an exchange might send, down to prompts cut at arbitrary
 * places. Each session is driven in one order: Begin first, giving the sends that wait for
 * nothing, then Received for each read, giving the sends it releases, whether the script is
 * finished and the bytes left over as data. The case table fixes the outcome read by read, LogIn
 * sums up a whole login so that different cuts can be compared, and the remaining tests cover the
 * memory held between reads and reads after the end.
 */
#include "intake/login_session.hpp"

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "config/login_script.hpp"

namespace pbx {
namespace {

using namespace std::string_literals;

// The shown form is what Awaiting is compared with, so a wait for "Login:" appears in the cases as
// "expect:Login:".
LoginStep Expect(std::string text) {
  return {.kind = LoginStep::Kind::kExpect, .text = text, .shown = "expect:" + text};
}
LoginStep Send(std::string text) {
  return {.kind = LoginStep::Kind::kSend, .text = text, .shown = "send:" + text};
}
// A send of a secret, shown as the settings write it.
LoginStep SendSecret(std::string value, std::string name) {
  // Only the secret's name enters the shown form, as in "send:{secret:panasonic}", while the text
  // still carries the value to send.
  return {.kind = LoginStep::Kind::kSend,
          .text = std::move(value),
          .shown = "send:{secret:" + name + "}",
          .secret = true};
}

// The usual prompts of an exchange that wants a name and a password.
LoginScript Prompted() {
  return {.name = "prompted",
          .steps = {Expect("Login:"), Send("SMDR\r"), Expect("Password:"),
                    SendSecret("pw\r", "panasonic")}};
}

// One read from the exchange and what it must lead to.
struct Read {
  std::string bytes;
  // The defaults describe a read that sends nothing, finishes nothing and yields no data, so a
  // case names only what differs; awaiting stays empty once the script is done.
  std::string send{};
  bool done = false;
  std::string data{};
  // The step waited at after the read.
  std::string awaiting{};
};

struct Case {
  const char* name;
  LoginScript script;
  // What Begin gives.
  std::string beginSend;
  // True when the script never has to wait; beginAwaiting is then empty and the case has no reads.
  bool beginDone;
  std::string beginAwaiting;
  std::vector<Read> reads;
};

// A send goes out as soon as the expects before it are met, so sends in a row arrive joined in one
// outcome. Matching runs across reads and survives false starts: with "LogLo", "Lo", "gin:" the
// last "Lo" still counts and "gin:" completes "Login:". Bytes up to the end of a prompt are
// dropped, and those after the last one become data. Literals with NULs carry the s suffix,
// because a plain literal would end at its first NUL when turned into a string.
const Case kCases[] = {
    // Scripts that need nothing from the exchange.
    {"EmptyScript", {}, "", true, "", {}},
    {"SendsOnlyGoOutAtBegin",
     {.name = "hello", .steps = {Send("\x02\x00\x00\x00"s), Send("\r")}},
     "\x02\x00\x00\x00\r"s,
     true,
     "",
     {}},
    {"ExpectOfNoTextIsMetAtOnce",
     {.name = "odd", .steps = {Send("a"), Expect(""), Send("b")}},
     "ab",
     true,
     "",
     {}},

    // Prompts as they come.
    {"PromptsOneReadEach",
     Prompted(),
     "",
     false,
     "expect:Login:",
     {{.bytes = "Welcome\r\nLogin:", .send = "SMDR\r", .awaiting = "expect:Password:"},
      {.bytes = " \r\nPassword:", .send = "pw\r", .done = true}}},
    {"SendsBeforeTheFirstExpectGoOutAtBegin",
     {.name = "wake", .steps = {Send("\r\n"), Expect("Login:"), Send("x\r")}},
     "\r\n",
     false,
     "expect:Login:",
     {{.bytes = "Login:", .send = "x\r", .done = true}}},
    {"SendsInARowGoOutTogether",
     {.name = "rows", .steps = {Send("a"), Send("b"), Expect(">"), Send("c"), Send("d")}},
     "ab",
     false,
     "expect:>",
     {{.bytes = ">", .send = "cd", .done = true}}},
    {"ChatterBeforeThePromptIsNeitherSentNorData",
     Prompted(),
     "",
     false,
     "expect:Login:",
     {{.bytes = "KX-TDA600 ready\r\n", .awaiting = "expect:Login:"},
      {.bytes = "Login:", .send = "SMDR\r", .awaiting = "expect:Password:"},
      {.bytes = "Password:", .send = "pw\r", .done = true}}},

    // The exchange splits the prompts as it likes.
    {"PromptByteByByte",
     {.name = "p", .steps = {Expect("Login:"), Send("u\r")}},
     "",
     false,
     "expect:Login:",
     {{.bytes = "L", .awaiting = "expect:Login:"},
      {.bytes = "o", .awaiting = "expect:Login:"},
      {.bytes = "g", .awaiting = "expect:Login:"},
      {.bytes = "i", .awaiting = "expect:Login:"},
      {.bytes = "n", .awaiting = "expect:Login:"},
      {.bytes = ":", .send = "u\r", .done = true}}},
    {"PromptStraddlesTwoReads",
     Prompted(),
     "",
     false,
     "expect:Login:",
     {{.bytes = "Welcome\r\nLog", .awaiting = "expect:Login:"},
      {.bytes = "in: ", .send = "SMDR\r", .awaiting = "expect:Password:"},
      {.bytes = "\r\nPass", .awaiting = "expect:Password:"},
      {.bytes = "word:0001 ", .send = "pw\r", .done = true, .data = "0001 "}}},
    {"TwoPromptsInOneRead",
     Prompted(),
     "",
     false,
     "expect:Login:",
     {{.bytes = "Login: Password: 0001 12:00\r\n",
       .send = "SMDR\rpw\r",
       .done = true,
       .data = " 0001 12:00\r\n"}}},
    {"APromptBeforeThePreviousStepDoesNotCount",
     Prompted(),
     "",
     false,
     "expect:Login:",
     {{.bytes = "Password: Login:", .send = "SMDR\r", .awaiting = "expect:Password:"},
      {.bytes = ">", .awaiting = "expect:Password:"}}},
    {"AFalseStartOfThePromptDoesNotHideIt",
     {.name = "p", .steps = {Expect("Login:"), Send("u")}},
     "",
     false,
     "expect:Login:",
     {{.bytes = "LogLo", .awaiting = "expect:Login:"},
      {.bytes = "Lo", .awaiting = "expect:Login:"},
      {.bytes = "gin:", .send = "u", .done = true}}},
    {"ARepeatedPrefixAcrossReads",
     {.name = "p", .steps = {Expect("aab"), Send("u")}},
     "",
     false,
     "expect:aab",
     {{.bytes = "a", .awaiting = "expect:aab"},
      {.bytes = "a", .awaiting = "expect:aab"},
      {.bytes = "a", .awaiting = "expect:aab"},
      {.bytes = "b!", .send = "u", .done = true, .data = "!"}}},

    // What follows the last expect.
    {"TheRestOfTheLastReadIsData",
     Prompted(),
     "",
     false,
     "expect:Login:",
     {{.bytes = "Login:", .send = "SMDR\r", .awaiting = "expect:Password:"},
      {.bytes = "Password:\r\n0001 12:00 201 0\r\n0002",
       .send = "pw\r",
       .done = true,
       .data = "\r\n0001 12:00 201 0\r\n0002"}}},
    {"ASecondPromptAfterTheLastStepIsData",
     {.name = "p", .steps = {Expect("Login:"), Send("u\r")}},
     "",
     false,
     "expect:Login:",
     {{.bytes = "Login:Login:", .send = "u\r", .done = true, .data = "Login:"}}},

    // Binary hellos: NULs are bytes like any other.
    {"BinaryHelloAndAck",
     {.name = "binary", .steps = {Send("\x02\x00\x00\x00"s), Expect("\x06\x00"s)}},
     "\x02\x00\x00\x00"s,
     false,
     "expect:\x06\x00"s,
     {{.bytes = "\x00\x00\x06"s, .awaiting = "expect:\x06\x00"s},
      {.bytes = "\x00REC\x00"s, .done = true, .data = "REC\x00"s}}},
    {"ANulDoesNotEndThePrompt",
     {.name = "binary", .steps = {Expect("\x00\x01\x00"s), Send("\x00"s)}},
     "",
     false,
     "expect:\x00\x01\x00"s,
     {{.bytes = "\x00\x00\x01"s, .awaiting = "expect:\x00\x01\x00"s},
      {.bytes = "\x01\x00"s, .awaiting = "expect:\x00\x01\x00"s},
      {.bytes = "\x00\x01\x00\x00"s, .send = "\x00"s, .done = true, .data = "\x00"s}}},
};

// A failing case shows its name, not its bytes.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

class LoginSessionCases : public ::testing::TestWithParam<Case> {};

TEST_P(LoginSessionCases, SendsAndDataFollowTheSteps) {
  const Case& c = GetParam();
  LoginSession session(c.script);
  const LoginSession::Outcome begun = session.Begin();
  EXPECT_EQ(begun.send, c.beginSend);
  EXPECT_EQ(begun.done, c.beginDone);
  // Nothing has been read yet, so Begin has no data to give even when it finishes the script.
  EXPECT_EQ(begun.data, "");
  EXPECT_EQ(session.Done(), c.beginDone);
  EXPECT_EQ(session.Awaiting(), c.beginAwaiting);
  for (std::size_t n = 0; n < c.reads.size(); ++n) {
    const Read& read = c.reads[n];
    SCOPED_TRACE("read " + std::to_string(n + 1));
    const LoginSession::Outcome outcome = session.Received(read.bytes);
    EXPECT_EQ(outcome.send, read.send);
    EXPECT_EQ(outcome.done, read.done);
    EXPECT_EQ(outcome.data, read.data);
    EXPECT_EQ(session.Done(), read.done);
    EXPECT_EQ(session.Awaiting(), read.awaiting);
  }
}

// The case name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Scripts, LoginSessionCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// What a whole login gives, however the exchange's bytes are cut into reads.
struct Result {
  std::string sent;
  std::string data;
  bool done = false;
};

// Plays a caller that stops using the session once the login is done: later reads go straight to
// data. Sends are joined in order, so the total does not depend on which read released them.
Result LogIn(const LoginScript& script, const std::vector<std::string_view>& reads) {
  LoginSession session(script);
  LoginSession::Outcome outcome = session.Begin();
  Result result{.sent = outcome.send, .data = "", .done = outcome.done};
  for (const std::string_view read : reads) {
    if (result.done) {
      result.data += read;
      continue;
    }
    outcome = session.Received(read);
    result.sent += outcome.send;
    result.data += outcome.data;
    result.done = outcome.done;
  }
  return result;
}

TEST(LoginSession, EveryCutOfTheExchangeGivesTheSameLogin) {
  const LoginScript script{.name = "mixed",
                           .steps = {Send("\x02\x00"s), Expect("\x00OK"s), Send("SMDR\r"),
                                     Expect("Password:"), SendSecret("pw\r", "pbx")}};
  // Each prompt has a false start before it: two NULs that lead nowhere come before the one
  // followed by "OK", and "Pass " breaks off before "Password:". The prompts end at offsets 6 and
  // 21, so the 16 bytes from 21 on are data.
  const std::string stream = "\x00\x00O\x00OK Pass Password:0001 12:00\r\n0002"s;
  const Result whole = LogIn(script, {stream});
  EXPECT_TRUE(whole.done);
  EXPECT_EQ(whole.sent, "\x02\x00SMDR\rpw\r"s);
  EXPECT_EQ(whole.data, "0001 12:00\r\n0002");
  std::vector<std::string_view> bytes;
  for (std::size_t at = 0; at < stream.size(); ++at)
    bytes.push_back(std::string_view(stream).substr(at, 1));
  const Result byByte = LogIn(script, bytes);
  EXPECT_EQ(byByte.sent, whole.sent);
  EXPECT_EQ(byByte.data, whole.data);
  // Every cut into three reads, empty ones included.
  const std::string_view all = stream;
  // Both cut points run from 0 to the stream's 37 bytes, second never before first, which makes
  // 741 cuts. Equal points give an empty middle read.
  for (std::size_t first = 0; first <= all.size(); ++first) {
    for (std::size_t second = first; second <= all.size(); ++second) {
      const Result cut = LogIn(
          script, {all.substr(0, first), all.substr(first, second - first), all.substr(second)});
      ASSERT_TRUE(cut.done) << "cut at " << first << " and " << second;
      ASSERT_EQ(cut.sent, whole.sent) << "cut at " << first << " and " << second;
      ASSERT_EQ(cut.data, whole.data) << "cut at " << first << " and " << second;
    }
  }
}

TEST(LoginSession, AChattyExchangeHoldsOnlyWhatCouldBeginThePrompt) {
  const LoginScript script = Prompted();
  LoginSession session(script);
  session.Begin();
  const std::string chatter(4096, 'x');
  // These reads add up to 4 MiB without one letter of the prompt. At most five bytes can be the
  // start of an unfinished "Login:", so fewer than six may stay held.
  for (int n = 0; n < 1024; ++n) {
    ASSERT_FALSE(session.Received(chatter).done);
    ASSERT_LT(session.Held(), std::string_view("Login:").size());
  }
  // An end that may still become the prompt is kept, and completes it.
  EXPECT_EQ(session.Received(chatter + "Logi").send, "");
  EXPECT_EQ(session.Held(), 5u);
  // Only the prompt's last two bytes arrive here, so the match needs the end of the previous read.
  EXPECT_EQ(session.Received("n:").send, "SMDR\r");
  // The match used up everything held, so the search for "Password:" starts with nothing carried
  // over.
  EXPECT_EQ(session.Held(), 0u);
  EXPECT_EQ(session.Awaiting(), "expect:Password:");
}

TEST(LoginSession, AHugePromptIsHeldNoFurtherThanTheBound) {
  constexpr std::size_t kBound = LoginSession::kHeldBytes;
  // Just long enough that all but its last byte can be held.
  const LoginScript fits{.name = "fits",
                         .steps = {Expect(std::string(kBound + 1, 'p')), Send("u")}};
  // The first read is an x and kBound p's, so the x has to go for the p's to fit. Then "p!"
  // supplies the one missing byte and leaves "!" as data.
  LoginSession held(fits);
  held.Begin();
  EXPECT_FALSE(held.Received(std::string("x") + std::string(kBound, 'p')).done);
  EXPECT_EQ(held.Held(), kBound);
  const LoginSession::Outcome met = held.Received("p!");
  EXPECT_TRUE(met.done);
  EXPECT_EQ(met.send, "u");
  EXPECT_EQ(met.data, "!");

  // Longer still: the memory stays bounded, and one read can still meet it.
  const LoginScript longer{.name = "longer",
                           .steps = {Expect(std::string(2 * kBound, 'p')), Send("u")}};
  LoginSession bounded(longer);
  bounded.Begin();
  // The read is one byte short of the prompt, yet only kBound of its bytes may stay held.
  EXPECT_FALSE(bounded.Received(std::string(2 * kBound - 1, 'p')).done);
  EXPECT_EQ(bounded.Held(), kBound);
  // A fresh session, because the one above has already given up part of its bytes. The read must
  // be searched whole before it is cut to the bound; the x before the prompt is skipped and the y
  // after it is data.
  LoginSession whole(longer);
  whole.Begin();
  const LoginSession::Outcome once =
      whole.Received(std::string("x") + std::string(2 * kBound, 'p') + "y");
  EXPECT_TRUE(once.done);
  EXPECT_EQ(once.send, "u");
  EXPECT_EQ(once.data, "y");
}

TEST(LoginSession, BytesReadAfterTheEndAreAllData) {
  // The script ends on an expect, so meeting it finishes the login with nothing to send.
  const LoginScript script{.name = "p", .steps = {Expect("Login:")}};
  LoginSession session(script);
  session.Begin();
  EXPECT_TRUE(session.Received("Login:").done);
  // A caller that reads on through the session must lose nothing.
  const LoginSession::Outcome after = session.Received("0001 Login:\r\n");
  // The second "Login:" must not be matched again: the steps are used up, so the read comes back
  // whole and done stays true.
  EXPECT_TRUE(after.done);
  EXPECT_EQ(after.send, "");
  EXPECT_EQ(after.data, "0001 Login:\r\n");
}

}  // namespace
}  // namespace pbx
