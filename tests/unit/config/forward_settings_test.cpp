/*
 * Checks how the [Forward] section of a settings file becomes forwarding settings, and how the
 * text of a secrets file is split into names and values. Each section under test is appended to a
 * small settings file and read together with a host name and a secrets lookup that stands in for
 * the real file. A missing section gives no value, which means forwarding is off. A section that
 * cannot work throws a RunTimeError, whose text must point to the cause without repeating a
 * secret.
 */
#include "config/forward_settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/run_time_error.hpp"
#include "settings_file.hpp"

namespace pbx {
namespace {

using testing::SettingsFile;

// The secrets a test's secrets file would hold.
std::optional<std::string> Secret(std::string_view name) {
  // The value contains "=" and the marker "s3cret", which the refusal test searches for to prove
  // that no error text quotes a password.
  if (name == "nats_pw")
    return "s3cret=pw";
  if (name == "nats_token")
    return "tok";
  return std::nullopt;
}

// The section text must bring its own header line, or its keys would fall under [Sites]. The host
// name serves as the instance when the section names none.
std::optional<ForwardSettings> Read(const std::string& section, std::string_view host = "pbx1") {
  SettingsFile file("[TCP Server Service]\nlocal_port=5005\n[Sites]\n1=10.0.0.1\n" + section);
  return ReadForwardSettings(*file.reader, host, Secret);
}

TEST(ForwardSettings, NoSectionLeavesForwardingOff) {
  EXPECT_FALSE(Read("").has_value());
  // The section name has to match as a whole: [Forwarding] is a different section, even with a
  // valid key in it.
  EXPECT_FALSE(Read("[Forwarding]\nnats_servers=nats://a:4222\n").has_value());
}

TEST(ForwardSettings, DefaultsAndEveryKey) {
  const auto defaults = Read("[Forward]\nnats_servers=nats://10.0.0.9:4222\n", "pbx1.example.org");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->servers, std::vector<std::string>{"nats://10.0.0.9:4222"});
  EXPECT_EQ(defaults->stream, "PBX");
  EXPECT_EQ(defaults->subjectPrefix, "pbx");
  EXPECT_EQ(defaults->instance, "pbx1");  // the host name up to its first dot

  // The lower-case header, the upper-case key and the spaces around "=" and the commas are
  // deliberate: case does not matter in the names, and the servers are trimmed.
  const auto all = Read(
      "[forward]\nNATS_SERVERS = tls://a:4222, tls://b:4222 ,tls://c:4222\nstream=CDR\n"
      "subject_prefix=cdr\ninstance=berlin-3\nuser=collector\npassword={secret:nats_pw}\n"
      "tls_ca=/etc/pbx/ca.pem\nstate_file=/opt/pbxcollector/state/pbxcollector.cursors\n");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->servers,
            (std::vector<std::string>{"tls://a:4222", "tls://b:4222", "tls://c:4222"}));
  EXPECT_EQ(all->stream, "CDR");
  EXPECT_EQ(all->subjectPrefix, "cdr");
  EXPECT_EQ(all->instance, "berlin-3");
  EXPECT_EQ(all->login.user, "collector");
  EXPECT_EQ(all->login.password, "s3cret=pw");
  EXPECT_EQ(all->login.tlsCa, "/etc/pbx/ca.pem");
  EXPECT_EQ(all->stateFile, "/opt/pbxcollector/state/pbxcollector.cursors");
  EXPECT_EQ(defaults->stateFile, "") << "empty: the cursor file beside the program";

  // Token and credentials file are read from sections of their own, because a section that mixes
  // ways to log in is refused.
  const auto token = Read("[Forward]\nnats_servers=nats://a:1\ntoken={secret:nats_token}\n");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->login.token, "tok");
  const auto creds = Read("[Forward]\nnats_servers=nats://a:1\ncredentials=/etc/pbx/c.creds\n");
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->login.credentialsFile, "/etc/pbx/c.creds");
}

// A section body, the host name to read it with and the error expected. A null message marks a
// section that must be accepted.
struct RefusedCase {
  const char* section;  // the body after [Forward]
  const char* host;
  const char* message;  // part of the error text
};

TEST(ForwardSettings, RefusesWhatCannotWorkAndNamesTheKey) {
  const RefusedCase cases[] = {
      // Servers.
      {"", "h", "Invalid nats_servers"},
      {"nats_servers=\n", "h", "Invalid nats_servers"},
      {"nats_servers=http://a:4222\n", "h", "'http://a:4222' is no nats://"},
      {"nats_servers=nats://a:1,,nats://b:2\n", "h", "'' is no nats://"},
      {"nats_servers=nats://\n", "h", "Invalid nats_servers"},
      {"nats_servers=nats://u:s3cret@a:1\n", "h", "a URL with a login"},
      // Subject tokens.
      {"nats_servers=nats://a:1\ninstance=a.b\n", "h", "Invalid instance"},
      {"nats_servers=nats://a:1\ninstance=a*\n", "h", "Invalid instance"},
      {"nats_servers=nats://a:1\n", "", "Invalid instance in [Forward]: the host name ''"},
      {"nats_servers=nats://a:1\n", "-", nullptr},
      {"nats_servers=nats://a:1\nsubject_prefix=a>b\n", "h", "Invalid subject_prefix"},
      {"nats_servers=nats://a:1\nstream=P BX\n", "h", "Invalid stream"},
      // Keys and logins.
      {"nats_servers=nats://a:1\nnats_server=nats://b:1\n", "h",
       "Unknown key in [Forward]: 'nats_server'"},
      {"nats_servers=nats://a:1\nuser=u\npassword=plain\n", "h", "Invalid password"},
      {"nats_servers=nats://a:1\nuser=u\npassword={secret:}\n", "h", "Invalid password"},
      {"nats_servers=nats://a:1\nuser=u\npassword={secret:missing}\n", "h",
       "no secret named 'missing'"},
      {"nats_servers=nats://a:1\npassword={secret:nats_pw}\n", "h", "a password needs a user"},
      {"nats_servers=nats://a:1\nuser=u\ntoken={secret:nats_token}\n", "h", "give one of"},
      {"nats_servers=nats://a:1\ncredentials=/c\ntoken={secret:nats_token}\n", "h", "give one of"},
      {"nats_servers=nats://a:1\ntls_ca=/ca.pem\n", "h", "Invalid tls_ca"},
      // The cursor file.
      {"nats_servers=nats://a:1\nstate_file=state/pbx.cursors\n", "h",
       "Invalid state_file in [Forward]: 'state/pbx.cursors' is no absolute path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("section=") + c.section + " host=" + c.host);
    if (!c.message) {
      EXPECT_NO_THROW(Read(std::string("[Forward]\n") + c.section, c.host));
      continue;
    }
    try {
      Read(std::string("[Forward]\n") + c.section, c.host);
      // Reached only when nothing was thrown, which would otherwise pass unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const RunTimeError& failure) {
      EXPECT_EQ(failure.Number(), 512);
      EXPECT_NE(std::string(failure.what()).find(c.message), std::string::npos) << failure.what();
      // The marker occurs in the server URL with a login and in the secret behind nats_pw, and
      // neither may be quoted in the message.
      EXPECT_EQ(std::string(failure.what()).find("s3cret"), std::string::npos);
    }
  }
}

// The section has a user but refers to no secret, so the lookup must not be called at all. The
// section is valid as it stands, since a refusal would throw and fail the test.
TEST(ForwardSettings, TheSecretsFileIsAskedOnlyForANamedSecret) {
  int asked = 0;
  SettingsFile file("[Sites]\n1=10.0.0.1\n[Forward]\nnats_servers=nats://a:1\nuser=u\n");
  ReadForwardSettings(*file.reader, "h", [&](std::string_view) -> std::optional<std::string> {
    ++asked;
    return std::nullopt;
  });
  EXPECT_EQ(asked, 0);
}

TEST(Secrets, LinesOfNameAndValue) {
  // The line is split at its first "=", so " nats_pw = a=b c " gives the name nats_pw, trimmed,
  // and the value " a=b c " with its spaces kept. The carriage return is dropped, and the comment
  // and the blank line are skipped.
  const auto secrets = ParseSecrets("# comment\n\n nats_pw = a=b c \r\ntoken=x\n");
  EXPECT_EQ(secrets.at("nats_pw"), " a=b c ");
  EXPECT_EQ(secrets.at("token"), "x");
  EXPECT_EQ(secrets.size(), 2u);
  // A line without "=", one with an empty name, and one whose name is only spaces after a good
  // line. The error may mention the line but not its text, which could be a password.
  for (const char* bad : {"hunter2\n", "=hunter2\n", "a=1\n  =hunter2\n"}) {
    SCOPED_TRACE(bad);
    try {
      ParseSecrets(bad);
      ADD_FAILURE() << "accepted";
    } catch (const RunTimeError& failure) {
      EXPECT_NE(std::string(failure.what()).find("line"), std::string::npos);
      EXPECT_EQ(std::string(failure.what()).find("hunter2"), std::string::npos) << failure.what();
    }
  }
}

}  // namespace
}  // namespace pbx
