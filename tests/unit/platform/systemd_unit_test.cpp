/*
 * Checks the text of the systemd unit from its smallest part upwards. UnitWord turns a path into
 * one word of the unit or refuses it, and UnitFileText builds the whole unit from the program's
 * path, with the same refusal for a path that systemd could not run. The whole text is compared
 * with the packaged template, so the two must be changed together.
 */
#include "platform/posix/systemd_unit.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/temp_folder.hpp"

namespace pbx::platform::posix {
namespace {

// A program path and the word that must stand for it in the unit; nullopt means that the path is
// refused.
struct WordCase {
  std::string path;
  std::optional<std::string> expected;
};

TEST(UnitWord, QuotesSpacesDoublesPercentAndRefusesWhatSystemdCannotRun) {
  // A space brings quotes round the whole word, while a percent sign is doubled with or without
  // quotes, because systemd reads a single one as the start of a specifier. Quotes, backslashes
  // and control characters are refused, not escaped.
  const std::vector<WordCase> cases = {
      // Written as they are.
      {"/opt/pbx/pbxcollector", "/opt/pbx/pbxcollector"},
      {"/opt/$HOME/pbxcollector", "/opt/$HOME/pbxcollector"},  // no variables in a program name
      {"/opt/a;b/pbxcollector", "/opt/a;b/pbxcollector"},
      {"/opt/Müller/pbxcollector", "/opt/Müller/pbxcollector"},
      // Escaped.
      {"/opt/pbx collector/pbxcollector", "\"/opt/pbx collector/pbxcollector\""},
      {"/opt/100%/pbxcollector", "/opt/100%%/pbxcollector"},
      {"/opt/100% sure/%n", "\"/opt/100%% sure/%%n\""},
      // Refused: systemd would not start them.
      {"", std::nullopt},
      {"relative/pbxcollector", std::nullopt},
      {"/opt/pb\"x/pbxcollector", std::nullopt},
      {"/opt/pb'x/pbxcollector", std::nullopt},
      {"/opt/pb\\x/pbxcollector", std::nullopt},
      {"/opt/pb\tx/pbxcollector", std::nullopt},
      {"/opt/pb\nx/pbxcollector", std::nullopt},
      {"/opt/pb\x7fx/pbxcollector", std::nullopt},
      // Refused: not UTF-8.
      {"/opt/\xff/pbxcollector", std::nullopt},
      {"/opt/\xc3/pbxcollector", std::nullopt},
      {"/opt/\xc0\xaf/pbxcollector", std::nullopt},
      {"/opt/\xed\xa0\x80/pbxcollector", std::nullopt},
      {"/opt/\xf4\x90\x80\x80/pbxcollector", std::nullopt},
  };
  for (const auto& c : cases) {
    // PrintToString writes control characters and stray bytes as escapes, so a failing path can be
    // read in the output.
    EXPECT_EQ(UnitWord(c.path), c.expected) << "path: " << ::testing::PrintToString(c.path);
  }
}

TEST(UnitFileText, MatchesThePackagedTemplate) {
  std::string expected = pbx::testing::ReadFile(PBX_UNIT_TEMPLATE);
  auto replace = [&](const std::string& placeholder, const std::string& value) {
    const auto at = expected.find(placeholder);
    // ASSERT_NE leaves only the lambda, not the test; the text then keeps its placeholder and the
    // comparison below fails as well.
    ASSERT_NE(at, std::string::npos) << placeholder;
    // Replaces the first occurrence only, so the template must hold each placeholder exactly once.
    expected.replace(at, placeholder.size(), value);
  };
  replace("@PBX_PROGRAM@", "/opt/pbxcollector/pbxcollector");
  replace("@PBX_FOLDER@", "/opt/pbxcollector");
  // The result is an optional; one without a value is unequal to any text, so a refused path fails
  // here too.
  EXPECT_EQ(UnitFileText("/opt/pbxcollector/pbxcollector"), expected);
}

TEST(UnitFileText, RestartsAfterAFailureButNotAfterOneOfTheSettings) {
  const auto text = UnitFileText("/opt/pbxcollector/pbxcollector");
  ASSERT_TRUE(text);
  // The line breaks on both sides make this match a whole line, not a part of a longer one.
  EXPECT_NE(text->find("\nRestart=on-failure\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("\nRestartPreventExitStatus=78\n"), std::string::npos) << *text;
}

TEST(UnitFileText, GivesTheProgramAndItsFolderAndNothingForAPathSystemdRefuses) {
  const auto spaced = UnitFileText("/opt/pbx 100%/pbxcollector");
  ASSERT_TRUE(spaced);
  // Both rules meet in one path: the space brings the quotes and "%" becomes "%%", in the program
  // and in its folder alike.
  EXPECT_NE(spaced->find("\nExecStart=\"/opt/pbx 100%%/pbxcollector\"\n"), std::string::npos);
  EXPECT_NE(spaced->find("\nReadWritePaths=\"/opt/pbx 100%%\"\n"), std::string::npos);

  // The folder of "/pbxcollector" is "/" itself; cutting the path before its last slash would
  // leave nothing.
  const auto atRoot = UnitFileText("/pbxcollector");
  ASSERT_TRUE(atRoot);
  EXPECT_NE(atRoot->find("\nReadWritePaths=/\n"), std::string::npos);

  EXPECT_EQ(UnitFileText("/opt/pb\"x/pbxcollector"), std::nullopt);
}

}  // namespace
}  // namespace pbx::platform::posix
