/*
 * Checks three steps on the way to a login secret: choosing the secrets file's path, refusing a
 * file that other users could reach, and reading the file only when a login step asks for it. The
 * tests write real files into a temporary folder and give them real modes and owners. A lookup is
 * built from a path alone, and its errors come out as RunTimeError when a name is asked for,
 * either directly or through ReadDialSettings, which puts the failing step in front of the text.
 * The path tests change the process's environment, so they clear the variable again at the end.
 */
#include "service/secrets_file.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "config/login_script.hpp"
#include "config/site_table.hpp"
#include "core/run_time_error.hpp"
#include "support/temp_folder.hpp"
#include "unit/config/settings_file.hpp"

namespace pbx {
namespace {

constexpr const char* kPassword = "Pw-7734x";
// A user the tests never run as.
constexpr uid_t kOtherUser = 65534;

// One state of the secrets file and the outcome expected from it. An empty error means that the
// lookup must succeed.
struct FileCase {
  const char* name;
  std::optional<mode_t> mode;  // nothing: no secrets file
  bool otherOwner;             // the file belongs to another user
  std::string error;           // after "Secrets file PATH", or the whole text; empty: read
};

const FileCase kFileCases[] = {
    {"Private", 0600, false, ""},
    {"OwnerReadOnly", 0400, false, ""},
    {"OthersMayRead", 0644, false, " may be read or changed by other users: run chmod 600 "},
    {"GroupMayRead", 0640, false, " may be read or changed by other users: run chmod 600 "},
    {"OthersMayWrite", 0602, false, " may be read or changed by other users: run chmod 600 "},
    {"AnotherUsers", 0600, true,
     " belongs to another user: give it to the service's user (chown) and run chmod 600 "},
    {"Missing", std::nullopt, false, "A setting names a secret, but there is no secrets file "},
};

class SecretsFiles : public ::testing::TestWithParam<FileCase> {};

TEST_P(SecretsFiles, AreReadOnlyWhenPrivateToTheUserAndNeverShowAValue) {
  const FileCase& c = GetParam();
  if (c.otherOwner && ::geteuid() != 0)
    GTEST_SKIP() << "giving a file to another user needs root";
  testing::TempFolder folder;
  const std::string path = (folder.Path() / std::string(kSecretsFileName)).string();
  // Without a mode no file is written, which makes the missing-file case. Otherwise chmod sets the
  // exact mode after the write, because the mode a new file gets depends on the umask.
  if (c.mode) {
    testing::WriteFile(path, std::string("# the exchange's login\npanasonic=") + kPassword + "\n");
    ASSERT_EQ(::chmod(path.c_str(), *c.mode), 0);
    if (c.otherOwner) {
      // A group of -1 leaves the group as it is, so the owner alone differs from the "Private"
      // case and must be the cause of the refusal.
      ASSERT_EQ(::chown(path.c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
    }
  }
  // This stands outside the try block: building the lookup must not throw even for a missing or
  // refused file. Only the call with a name may do so.
  const SecretLookup secrets = SecretsFileLookup(path);
  if (c.error.empty()) {
    EXPECT_EQ(secrets("panasonic"), kPassword);
    // A name that the file does not hold gives no value rather than an error, so the caller can
    // tell it from an unreadable file.
    EXPECT_EQ(secrets("other"), std::nullopt);
    return;
  }
  try {
    secrets("panasonic");
    FAIL() << "no error";
  } catch (const RunTimeError& e) {
    EXPECT_EQ(e.Number(), RunTimeError::kSystemError);
    // The path appears twice when the file exists, once as the subject and once after the chmod
    // advice. For a missing file, the case holds the whole sentence and the path only ends it.
    const std::string expected = c.mode ? "Secrets file " + path + c.error + path : c.error + path;
    EXPECT_EQ(e.Description(), expected);
    EXPECT_EQ(std::string(e.Description()).find(kPassword), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, SecretsFiles, ::testing::ValuesIn(kFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SecretsFileLookup, IsNotOpenedUntilAStepNamesASecret) {
  testing::TempFolder folder;
  const std::string path = (folder.Path() / std::string(kSecretsFileName)).string();
  testing::WriteFile(path, std::string("panasonic=") + kPassword + "\n");
  // Mode 0644 makes every attempt to read the file fail, so a successful read of the settings
  // proves that the file was left alone.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  const std::string sites = "[Sites]\n21=10.1.2.3,dial=1752,login=panasonic\n";
  const std::string plain = sites + "[Login panasonic]\n1=expect:Login:\n2=send:SMDR\\r\n";
  const std::string secret = plain + "3=expect:Password:\n4=send:{secret:panasonic}\\r\n";

  // Takes the settings text through the site table to the dial settings, with a new lookup on each
  // call, so the second read owes nothing to the first.
  const auto read = [&](const std::string& text) {
    testing::SettingsFile file(text);
    SiteTable table;
    testing::BuildSitesOrThrow(*file.reader, table);
    return ReadDialSettings(*file.reader, table, SecretsFileLookup(path));
  };
  // A login without a secret never reads the file, whatever its mode.
  EXPECT_EQ(read(plain).logins.at("panasonic").steps.size(), 2u);
  try {
    read(secret);
    FAIL() << "no error";
  } catch (const RunTimeError& e) {
    EXPECT_EQ(e.Description(), "Invalid step 4 in [Login panasonic]: Secrets file " + path +
                                   " may be read or changed by other users: run chmod 600 " + path);
  }
}

// The service manager's credential comes first; without one, or without the
// secrets file among them, the file beside the settings.
TEST(SecretsFilePath, TakesTheServiceManagersCredentialFirst) {
  testing::TempFolder folder;
  const std::string settings = folder.Path().string();
  const auto credentials = folder.Path() / "credentials";
  std::filesystem::create_directory(credentials);
  const std::string beside = settings + "/" + std::string(kSecretsFileName);
  const std::string handed = (credentials / std::string(kSecretsFileName)).string();
  const struct {
    const char* name;
    std::optional<std::string> folder;  // CREDENTIALS_DIRECTORY; nothing: unset
    bool handedFile;                    // the credential exists
    std::string path;
  } cases[] = {
      {"no credentials", std::nullopt, false, beside},
      {"an empty variable", "", true, beside},
      {"credentials without the secrets file", credentials.string(), false, beside},
      {"the secrets file handed over", credentials.string(), true, handed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder, so a file from the case before must go first. The empty
    // variable's case writes the credential, and the next case needs it absent.
    std::filesystem::remove(handed);
    if (c.handedFile)
      testing::WriteFile(handed, "panasonic=x\n");
    // The variable belongs to the whole process and outlives a round, so each case either sets or
    // unsets it.
    if (c.folder) {
      ::setenv("CREDENTIALS_DIRECTORY", c.folder->c_str(), 1);
    } else {
      ::unsetenv("CREDENTIALS_DIRECTORY");
    }
    EXPECT_EQ(SecretsFilePath(settings), c.path);
  }
  ::unsetenv("CREDENTIALS_DIRECTORY");
}

}  // namespace
}  // namespace pbx
