#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "collector_fixture.hpp"
#include "nats_cluster.hpp"
#include "stream_reader.hpp"

namespace pbx::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "tok-Zq81x";

class ForwardStartTest : public CollectorFixture {
 protected:
  // The stream is a temporary that closes at the end of its statement, so the text is written
  // before chmod runs. chmod makes the mode exact whatever the umask, also when an earlier call
  // left the file with another mode.
  void WriteSecrets(const std::string& text, mode_t mode) {
    const auto path = folder.Path() / "pbxcollector.secrets";
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
  }
  // Six lines come before the forward text, five written here and one for site 1, so the line
  // numbers reported for that text depend on this layout.
  std::string Settings(const std::string& forward) {
    return "[TCP Server Service]\nfile_interval=0\ndisconnect_interval=0\nlocal_port=" +
           std::to_string(port) + "\n[Sites]\n" + TcpSites(1, 1) + forward;
  }
  // Starts the collector on settings it must refuse; its exit status.
  int Refused(const std::string& forward) {
    folder.WriteSettings(Settings(forward));
    process = folder.Start({"--debug"});
    // A collector still running after 15 s yields -1, which equals no status the tests expect.
    return process->WaitForExit(15s).value_or(-1);
  }
};

TEST_F(ForwardStartTest, ASecretsFileOthersMayReadStopsTheStartNamingTheFixAndNeverTheSecret) {
  WriteSecrets(std::string("nats_token=") + kToken + "\n", 0644);
  EXPECT_EQ(Refused("[Forward]\nnats_servers=nats://127.0.0.1:1\ntoken={secret:nats_token}\n"), 78);
  const auto secrets = (folder.Path() / "pbxcollector.secrets").string();
  EXPECT_NE(Log().find("Secrets file " + secrets +
                       " may be read or changed by other users: run "
                       "chmod 600 " +
                       secrets),
            std::string::npos)
      << Log();
  EXPECT_EQ(Log().find(kToken), std::string::npos);
  // A refused start must leave the port closed, so that no exchange can connect.
  EXPECT_FALSE(Listening(port));
}

TEST_F(ForwardStartTest, ASettingsErrorInTheSectionStopsTheStartWithTheSettingsStatus) {
  // The second case needs the secrets file to be absent, so this test writes none. The third has a
  // dot in the instance, which becomes one level of the NATS subject (as in pbx.tokened.1), where
  // dots separate levels.
  struct Case {
    const char* forward;
    const char* message;
  } cases[] = {
      {"[Forward]\nnats_servers=nats://127.0.0.1:1\ntoken=plain-text\n",
       "Invalid token in [Forward]"},
      {"[Forward]\nnats_servers=nats://127.0.0.1:1\ntoken={secret:nats_token}\n",
       "there is no secrets file"},
      {"[Forward]\nnats_servers=nats://127.0.0.1:1\ninstance=a.b\n",
       "Invalid instance in [Forward]"},
      {"[Forward]\nservers=nats://127.0.0.1:1\n", "Unknown key in [Forward]: 'servers'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.forward);
    EXPECT_EQ(Refused(c.forward), 78);
    EXPECT_NE(Log().find(c.message), std::string::npos) << Log();
  }
}

TEST_F(ForwardStartTest, ServersThatDoNotAnswerLeaveIntakeAloneAndAreReportedOnce) {
  // Nothing listens on the servers' port: the files fill as ever.
  RunSettings settings;
  settings.sites = TcpSites(1, 1) +
                   "[Forward]\nnats_servers=nats://127.0.0.1:" + std::to_string(FreePort()) +
                   "\ninstance=lonely\n";
  ASSERT_NO_FATAL_FAILURE(Start(settings));
  SiteClient client(SiteAddress(1), port);
  std::string sent;
  for (int i = 0; i < 200; ++i) {
    const std::string line = "call " + std::to_string(i) + "\r\n";
    client.Send(line);
    sent += line;
  }
  EXPECT_TRUE(WaitForSite(1, sent, 10s));
  // The first warning has to be in the log before the pause, so that the count after it shows
  // repeated failures adding no second one.
  EXPECT_TRUE(
      WaitUntil([&] { return Count(Log(), "Forwarding to the NATS servers failed") > 0; }, 10s));
  std::this_thread::sleep_for(3s);  // many more attempts
  EXPECT_EQ(Count(Log(), "Forwarding to the NATS servers failed"), 1u) << Log();
  EXPECT_EQ(Terminate(), 0);
  // The last status: nothing went out, every byte waits, and the attempts failed.
  const std::string status = ReadFile(folder.Path() / "pbxcollector.prom");
  EXPECT_NE(status.find("\npbxcollector_forward_published_messages_total 0\n"), std::string::npos)
      << status;
  EXPECT_NE(status.find("\npbxcollector_forward_connected 0\n"), std::string::npos) << status;
  // These two checks belong together: this one would also pass if the figure were missing, the
  // next would pass at 0, and only both show a count above zero.
  EXPECT_EQ(status.find("\npbxcollector_forward_failures_total 0\n"), std::string::npos) << status;
  EXPECT_NE(status.find("\npbxcollector_forward_failures_total "), std::string::npos) << status;
}

TEST_F(ForwardStartTest, ATokenFromThePrivateSecretsFileLogsInAndIsNeverPrinted) {
  if (!NatsServerAvailable())
    GTEST_SKIP() << "no nats-server on this machine";
  NatsCluster node(1, std::string("authorization {\n  token: \"") + kToken + "\"\n}\n");
  ASSERT_NO_THROW(node.CreateStream("PBX", "pbx.>", 1, 120, kToken));
  WriteSecrets(std::string("# for the NATS servers\nnats_token=") + kToken + "\n", 0600);
  RunSettings settings;
  // The cursors where the package keeps them: a folder of their own.
  const std::filesystem::path state = folder.Path() / "state";
  // A separate folder tells the configured place from the default one: the cursors must turn up
  // here and not beside the secrets file.
  std::filesystem::create_directory(state);
  settings.sites = TcpSites(1, 1) + "[Forward]\nnats_servers=" + node.Urls() +
                   "\ninstance=tokened\ntoken={secret:nats_token}\nstate_file=" +
                   (state / "pbxcollector.cursors").string() + "\n";
  ASSERT_NO_FATAL_FAILURE(Start(settings));
  SiteClient client(SiteAddress(1), port);
  client.Send("one call\r\n");
  std::vector<StoredMessage> messages;
  EXPECT_TRUE(WaitUntil(
      [&] {
        messages = ReadWholeStream(node.UrlsWith(kToken), "PBX");
        return !messages.empty();
      },
      15s))
      << Log();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].data, "one call\r\n");
  EXPECT_EQ(messages[0].subject, "pbx.tokened.1");
  EXPECT_EQ(Terminate(), 0);
  EXPECT_EQ(Log().find(kToken), std::string::npos) << Log();
  EXPECT_EQ(Count(Log(), "Forwarding to the NATS servers failed"), 0u) << Log();
  EXPECT_TRUE(std::filesystem::exists(state / "pbxcollector.cursors"));
  EXPECT_FALSE(std::filesystem::exists(folder.Path() / "pbxcollector.cursors"));
  const std::string status = ReadFile(folder.Path() / "pbxcollector.prom");
  EXPECT_NE(status.find("\npbxcollector_forward_published_messages_total 1\n"), std::string::npos)
      << status;
  // "one call" is 8 bytes and its line end 2, hence 10 for the one message.
  EXPECT_NE(status.find("\npbxcollector_forward_published_bytes_total 10\n"), std::string::npos)
      << status;
  EXPECT_NE(status.find("\npbxcollector_forward_connected 1\n"), std::string::npos) << status;
}

// A cursor file that cannot be used never stops the collector: each time it is
// set aside under a name that says why, reported, and every site goes on after
// its last message in the stream, so the stream holds each byte once. The
// duplicate window is one second and each restart comes later than that, so a
// byte sent twice would be stored twice.
TEST_F(ForwardStartTest,
       AnUnusableCursorFileIsSetAsideAndTheCollectorStartsAndForwardsEachByteOnce) {
  if (!NatsServerAvailable())
    GTEST_SKIP() << "no nats-server on this machine";
  NatsCluster node(1);
  ASSERT_NO_THROW(node.CreateStream("PBX", "pbx.>", 1, 1));
  const auto cursors = folder.Path() / "pbxcollector.cursors";
  RunSettings settings;
  // Forty sites, asked for their places in the stream together at each
  // start: a site that took another's answer would send its file again.
  constexpr int kSites = 40;
  settings.sites =
      TcpSites(1, kSites) + "[Forward]\nnats_servers=" + node.Urls() + "\ninstance=aside\n";
  const struct {
    const char* name;
    // Spoils the cursor file the last run left; the text the set-aside file
    // must then hold.
    std::function<std::string()> spoil;
    std::string entry;  // the warning's start, after the file's name
    std::string tag;    // the set-aside name's, after "pbxcollector.cursors."
  } cases[] = {
      {"a malformed line",
       [&] {
         std::ofstream(cursors, std::ios::app) << "1_20260101000000ABCDE 12x4\n";
         return ReadFile(cursors);
       },
       // The heading, a line per site, then the malformed one.
       " line " + std::to_string(kSites + 2) +
           " is not '<file> <bytes>' (the byte count is not a whole number): set aside as ",
       "bad-line-" + std::to_string(kSites + 2)},
      {"a FIFO in the file's place",
       [&] {
         std::filesystem::remove(cursors);
         EXPECT_EQ(::mkfifo(cursors.c_str(), 0600), 0);
         return std::string();
       },
       " is not a regular file but a FIFO: set aside as ", "unreadable"},
  };
  ASSERT_NO_FATAL_FAILURE(Start(settings));
  int call = 0;
  std::uint64_t sentBytes = 0;
  // Caught up once the files hold every byte sent so far and the stream
  // holds the files: the stream alone may match files the collector has not
  // yet written this round's calls to, which a stop would then leave for the
  // next start.
  const auto sendAndCatchUp = [&] {
    for (int site = 1; site <= kSites; ++site) {
      SiteClient client(SiteAddress(site), port);
      for (int i = 0; i < 5; ++i) {
        const std::string line = "call " + std::to_string(call++) + "\r\n";
        client.Send(line);
        sentBytes += line.size();
      }
    }
    std::string differences = "not read yet";
    EXPECT_TRUE(WaitUntil(
        [&] {
          try {
            const auto disk = FilesOnDisk(folder.Data());
            std::uint64_t onDisk = 0;
            for (const auto& [base, bytes] : disk)
              onDisk += bytes.size();
            if (onDisk != sentBytes) {
              differences = std::to_string(onDisk) + " of the " + std::to_string(sentBytes) +
                            " bytes sent are in the files";
              return false;
            }
            differences = Differences(Rebuild(ReadWholeStream(node.Urls(), "PBX")), disk);
          } catch (const std::exception& failure) {
            differences = failure.what();
          }
          return differences.empty();
        },
        30s))
        << differences << Errors(Log());
  };
  sendAndCatchUp();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Terminate(), 0) << Errors(Log());
    std::this_thread::sleep_for(1500ms);  // past the duplicate window
    const std::string spoiled = c.spoil();
    ASSERT_NO_FATAL_FAILURE(Restart());
    const std::string entry = "Forwarding cursor file " + cursors.string() + c.entry;
    ASSERT_EQ(Count(Log(), entry), 1u) << Log();
    const std::string log = Log();
    const auto named = log.find(entry) + entry.size();
    const std::string aside = log.substr(named, log.find(". Each site", named) - named);
    EXPECT_TRUE(std::regex_match(
        aside,
        std::regex(std::regex_replace(cursors.string() + "." + c.tag, std::regex("\\."), "\\.") +
                   "-[0-9]{14}")))
        << aside;
    if (!spoiled.empty())
      EXPECT_EQ(ReadFile(aside), spoiled);
    else
      EXPECT_TRUE(std::filesystem::is_fifo(aside)) << aside;
    sendAndCatchUp();
  }
  ASSERT_EQ(Terminate(), 0) << Errors(Log());
  const Rebuilt rebuilt = Rebuild(ReadWholeStream(node.Urls(), "PBX"));
  EXPECT_EQ(Differences(rebuilt, FilesOnDisk(folder.Data())), "");
  EXPECT_TRUE(rebuilt.faults.empty()) << rebuilt.faults.front();
  // No data message twice. An end message may be: with its cursor file set
  // aside and past the duplicate window, nothing says its end went, and the
  // stream's last message of the site is a later file's (a gatherer takes a
  // second end of a finished file as nothing).
  for (const std::string& id : rebuilt.duplicateIds)
    EXPECT_TRUE(id.ends_with("/end")) << id;
  // The last run saved its cursors under the file's own name again.
  EXPECT_TRUE(std::filesystem::is_regular_file(cursors));
  EXPECT_EQ(ReadFile(cursors).rfind("# pbxcollector forwarding cursors", 0), 0u);
}

// --check-config through the built program: [Forward] checked with the secrets
// file beside the program, exit 78 on a refused line, never a secret printed.
TEST_F(ForwardStartTest, TheCheckReadsForwardAndTheSecretsFileAndNeverPrintsASecret) {
  const std::string secret = "Zx9-hidden";
  // Leaves the finished check in process, whose output printed() searches, so each printed() call
  // refers to the latest check before it.
  const auto check = [&](const std::string& forward) {
    folder.WriteSettings(Settings(forward));
    process = folder.Start({"--check-config"});
    return process->WaitForExit(15s).value_or(-1);
  };
  const auto printed = [&](const std::string& part) {
    EXPECT_NE(process->Stdout().find(part), std::string::npos) << process->Stdout();
  };
  WriteSecrets("nats_pw=" + secret + "\n", 0600);
  // The header is line 7, the keys follow.
  const std::string forward =
      "[Forward]\nnats_servers=nats://127.0.0.1:4222\nuser=collector\n"
      "password={secret:nats_pw}\n";
  EXPECT_EQ(check(forward), 0);
  printed("password        the secret nats_pw of the secrets file");
  printed("secrets file: " + (folder.Path() / "pbxcollector.secrets").string() +
          ": private to this user, 1 secret\n");
  printed("The start would succeed with this file.\n");
  EXPECT_EQ(process->Stdout().find(secret), std::string::npos) << process->Stdout();

  WriteSecrets("nats_pw=" + secret + "\n", 0640);
  EXPECT_EQ(check(forward), 78);
  printed("line 10: refused: password={secret:nats_pw}");
  printed("The start would fail on line 10, reporting: Secrets file ");
  printed("may be read or changed by other users: run chmod 600");
  EXPECT_EQ(process->Stdout().find(secret), std::string::npos) << process->Stdout();

  WriteSecrets("nats_pw=" + secret + "\n", 0600);
  EXPECT_EQ(check(forward + "pasword=" + secret + "\n"), 78);
  printed("line 11: refused: pasword=(not shown)");
  EXPECT_EQ(process->Stdout().find(secret), std::string::npos) << process->Stdout();
  // A check only reads: not even the data folder may appear.
  EXPECT_FALSE(std::filesystem::exists(folder.Data()));
}

}  // namespace
}  // namespace pbx::testing
