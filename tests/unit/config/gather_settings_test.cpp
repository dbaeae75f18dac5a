/*
 * Checks how the [Gather] section of a settings file is read, both its defaults and its refusals.
 * Unlike an exception, the reading returned here carries everything: whether the section is
 * present, the settings if they are usable, and the list of refusals. A test must therefore look
 * at the settings or at the refusals before it uses either.
 */
#include "config/gather_settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings_file.hpp"

namespace pbx {
namespace {

using testing::SettingsFile;

// Knows a single secret. Its value carries the marker "s3cret", by which the refusal test notices
// a leaked password.
std::optional<std::string> Secret(std::string_view name) {
  if (name == "hq_pw")
    return "s3cret=pw";
  return std::nullopt;
}

// The default host has a domain, so that the default consumer name shows the cut at the first dot:
// "hq1.example.org" gives "gather-hq1".
GatherReading Read(const std::string& section, std::string_view host = "hq1.example.org") {
  SettingsFile file("[TCP Server Service]\nlocal_port=5005\n[Sites]\n" + section);
  return ReadGatherSection(*file.reader, host, Secret);
}

TEST(GatherSettings, NoSectionLeavesGatheringOffAndDefaultsFollowTheHostName) {
  EXPECT_FALSE(Read("").present);
  const auto reading = Read("[Gather]\nnats_servers=nats://10.0.0.9:4222\n");
  ASSERT_TRUE(reading.present);
  // The message is evaluated only when the assertion fails, so front() is not called on the empty
  // list of a good reading.
  ASSERT_TRUE(reading.settings) << reading.refused.front().what();
  const GatherSettings& gather = *reading.settings;
  EXPECT_EQ(gather.servers, std::vector<std::string>{"nats://10.0.0.9:4222"});
  EXPECT_EQ(gather.stream, "PBX");
  EXPECT_EQ(gather.subjects, "pbx.>");
  EXPECT_EQ(gather.consumer, "gather-hq1");
  EXPECT_EQ(gather.folder, "") << "the folder beside the program";
  EXPECT_TRUE(gather.startAll);
  EXPECT_EQ(gather.gapTimeout, std::chrono::seconds(3600));

  // The section name in lower case and the value NEW in capitals are both accepted. Each key is
  // given a value other than its default, so a key that was ignored would show up.
  const auto all = Read(
      "[gather]\nnats_servers=tls://a:4222,tls://b:4222\nstream=CDR\nsubjects=cdr.berlin.*\n"
      "consumer=hq-b\nfolder=/srv/pbx/gathered\nstart=NEW\ngap_timeout=60\nuser=hq\n"
      "password={secret:hq_pw}\ntls_ca=/etc/pbx/ca.pem\n");
  ASSERT_TRUE(all.settings) << all.refused.front().what();
  EXPECT_EQ(all.settings->servers, (std::vector<std::string>{"tls://a:4222", "tls://b:4222"}));
  EXPECT_EQ(all.settings->stream, "CDR");
  EXPECT_EQ(all.settings->subjects, "cdr.berlin.*");
  EXPECT_EQ(all.settings->consumer, "hq-b");
  EXPECT_EQ(all.settings->folder, "/srv/pbx/gathered");
  EXPECT_FALSE(all.settings->startAll);
  EXPECT_EQ(all.settings->gapTimeout, std::chrono::seconds(60));
  EXPECT_EQ(all.settings->login.password, "s3cret=pw");
  EXPECT_EQ(all.settings->login.tlsCa, "/etc/pbx/ca.pem");
}

// Each case pairs a section body with the key the refusal must carry and the beginning of its
// text. Only the first refusal is compared. A user together with a token is reported under
// credentials, although that key is not in the section, and a gap_timeout must be a plain number
// above zero.
TEST(GatherSettings, RefusesWhatCannotWorkAndNamesTheKey) {
  const struct {
    std::string section;
    std::string key;
    std::string text;
  } cases[] = {
      {"", "nats_servers", "Invalid nats_servers in [Gather]: give one or more"},
      {"nats_servers=http://a\n", "nats_servers", "Invalid nats_servers in [Gather]: 'http://a'"},
      {"nats_servers=nats://u:p@a:1\n", "nats_servers",
       "Invalid nats_servers in [Gather]: a URL with a login"},
      {"nats_servers=nats://a:1\nconsumer=h.q\n", "consumer",
       "Invalid consumer in [Gather]: 'h.q'"},
      {"nats_servers=nats://a:1\nstream=P B\n", "stream", "Invalid stream in [Gather]"},
      {"nats_servers=nats://a:1\nsubjects=pbx. >\n", "subjects", "Invalid subjects in [Gather]"},
      {"nats_servers=nats://a:1\nfolder=gathered\n", "folder",
       "Invalid folder in [Gather]: 'gathered' is no absolute path"},
      {"nats_servers=nats://a:1\nstart=old\n", "start", "Invalid start in [Gather]: 'old'"},
      {"nats_servers=nats://a:1\ngap_timeout=0\n", "gap_timeout",
       "Invalid gap_timeout in [Gather]"},
      {"nats_servers=nats://a:1\ngap_timeout=1h\n", "gap_timeout",
       "Invalid gap_timeout in [Gather]"},
      {"nats_servers=nats://a:1\npassword=plain\nuser=u\n", "password",
       "Invalid password in [Gather]: write {secret:NAME}"},
      {"nats_servers=nats://a:1\npassword={secret:hq_pw}\n", "password",
       "Invalid password in [Gather]: a password needs a user"},
      {"nats_servers=nats://a:1\nuser=u\ntoken={secret:hq_pw}\n", "credentials",
       "Invalid credentials in [Gather]: give one of"},
      {"nats_servers=nats://a:1\ntls_ca=/ca.pem\n", "tls_ca",
       "Invalid tls_ca in [Gather]: it is used only with tls://"},
      {"nats_servers=nats://a:1\ninstance=x\n", "instance", "Unknown key in [Gather]: 'instance'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    const auto reading = Read("[Gather]\n" + c.section);
    // ASSERT, because the checks below call front(), which is undefined on an empty list.
    ASSERT_FALSE(reading.refused.empty());
    EXPECT_EQ(reading.refused.front().Key(), c.key);
    // Searching backwards from position 0 can match only at the very start, so this tests that the
    // message begins with the text. A match further in would not count.
    EXPECT_EQ(std::string(reading.refused.front().what()).rfind(c.text, 0), 0u)
        << reading.refused.front().what();
    EXPECT_EQ(std::string(reading.refused.front().what()).find("s3cret"), std::string::npos);
  }
}

}  // namespace
}  // namespace pbx
