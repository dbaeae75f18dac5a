/*
 * Turns command lines into a switch, a settings path and a failure text, and compares each with a
 * table of expected results. CommandWords splits a raw line into words, SplitCommandLine takes the
 * --config option out of them, and the text it leaves is what FindSwitch judges; one test joins
 * the last two steps. The usage text is checked by fragments, with the program's own switch table
 * as the list of what must appear.
 */
#include "service/command_line.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/run_time_error.hpp"

namespace pbx {
namespace {

struct SwitchCase {
  const char* raw;
  std::optional<Switch> selected;  // nullopt: an invalid argument
};

// The empty line selects kService while a line of spaces is invalid, so trimming must not turn the
// second into the first. Only spaces are trimmed: "  --install  " is accepted, "--install\t" is
// not.
const SwitchCase kSwitchCases[] = {
    // The six switches and the empty line.
    {"", Switch::kService},
    {"--interactive", Switch::kInteractive},
    {"--debug", Switch::kDebug},
    {"--install", Switch::kInstall},
    {"--remove", Switch::kRemove},
    {"--silentinstall", Switch::kSilentInstall},
    {"--silentremove", Switch::kSilentRemove},
    {"--help", Switch::kHelp},
    {"--version", Switch::kVersion},
    {"--check-config", Switch::kCheckConfig},
    {"  --Check-Config ", Switch::kCheckConfig},
    {"--check-config now", std::nullopt},
    {"--checkconfig", std::nullopt},
    // Case and surrounding spaces do not matter.
    {"--INSTALL", Switch::kInstall},
    {"--InStAlL", Switch::kInstall},
    {"  --install  ", Switch::kInstall},
    {" --Debug", Switch::kDebug},
    {"  --HELP", Switch::kHelp},
    {"--Version  ", Switch::kVersion},
    // Anything else is invalid, a line of spaces included.
    {" ", std::nullopt},
    {"   ", std::nullopt},
    {"--install now", std::nullopt},
    {"/install", std::nullopt},
    {"--install\t", std::nullopt},
    {"\t--install", std::nullopt},
    {"-install", std::nullopt},
    {"--", std::nullopt},
    {"--interactive --debug", std::nullopt},
    {"-V", std::nullopt},
    {"--help --version", std::nullopt},
    {"--help\t", std::nullopt},
    {"-help", std::nullopt},
    {"/h", std::nullopt},
    {"-?", std::nullopt},
    {"/? now", std::nullopt},
    // The short spellings of --help.
    {"-h", Switch::kHelp},
    {" -H ", Switch::kHelp},
    {"/?", Switch::kHelp},
};

// Runs both lookups over one table: FindSwitch reports a bad argument as nullopt, SelectSwitch
// throws for it.
TEST(SelectSwitch, NormalisesAndComparesExactly) {
  for (const auto& c : kSwitchCases) {
    EXPECT_EQ(FindSwitch(c.raw), c.selected) << "raw=\"" << c.raw << "\"";
    if (c.selected) {
      EXPECT_EQ(SelectSwitch(c.raw), *c.selected) << "raw=\"" << c.raw << "\"";
      continue;
    }
    try {
      SelectSwitch(c.raw);
      // Reached only when SelectSwitch returns for an invalid argument; without it a missing
      // exception would pass unnoticed.
      ADD_FAILURE() << "accepted raw=\"" << c.raw << "\"";
    } catch (const RunTimeError& e) {
      EXPECT_EQ(e.Number(), 512) << "raw=\"" << c.raw << "\"";
      EXPECT_EQ(e.Description(), "Invalid command-line argument") << "raw=\"" << c.raw << "\"";
    }
  }
}

// No try block here: an exception out of FindSwitch for an invalid argument ends the test as a
// failure.
TEST(SelectSwitch, FindSwitchAgreesWithoutThrowing) {
  for (const auto& c : kSwitchCases) {
    EXPECT_EQ(FindSwitch(c.raw), c.selected) << "raw=\"" << c.raw << "\"";
  }
}

TEST(SelectSwitch, OnlyHelpAndVersionOnlyPrint) {
  for (const auto& entry : Switches()) {
    EXPECT_EQ(OnlyPrints(entry.which), entry.text == "--help" || entry.text == "--version")
        << entry.text;
  }
  // Asked by name, so the answer does not depend on the table having an entry for the empty line.
  EXPECT_FALSE(OnlyPrints(Switch::kService));
}

// Every switch the table knows is selected by its own text and listed in the
// usage, so a switch added to the table cannot be missing from --help.
TEST(UsageText, ListsEverySwitchTheTableSelectsAndTheExitStatuses) {
  const std::string usage = UsageText("/opt/pbxcollector", '/');
  for (const auto& entry : Switches()) {
    EXPECT_EQ(SelectSwitch(entry.text), entry.which) << entry.text;
    // The line break and two spaces in front and the space behind pin the switch as a whole word
    // at the start of a usage line. A mention of --help in running text does not count.
    EXPECT_NE(usage.find("\n  " + std::string(entry.text) + " "), std::string::npos)
        << entry.text << "\n"
        << usage;
  }
  EXPECT_NE(usage.find("Settings file: /opt/pbxcollector/pbxcollector.ini\n"), std::string::npos);
  EXPECT_NE(usage.find("Data folder:   /opt/pbxcollector/data/\n"), std::string::npos);
  for (const char* status : {"\n  0 ", "\n  1 ", "\n  78 "})
    EXPECT_NE(usage.find(status), std::string::npos) << status;
}

TEST(UsageText, UsesTheSeparatorItIsGiven) {
  const std::string usage = UsageText("C:\\Program Files\\pbxcollector", '\\');
  // The separator is expected after the folder and again after "data", just before the line end.
  EXPECT_NE(usage.find("C:\\Program Files\\pbxcollector\\data\\\n"), std::string::npos) << usage;
}

struct SplitCase {
  const char* name;
  std::vector<std::string> words;
  std::string switchText;
  // nullopt means --config was not given at all; an empty string means it was given without a
  // usable path, and then failure is set as well.
  std::optional<std::string> settingsFile;
  std::string failure;  // empty: the option can be used
};

// "RAW" occurs in none of the word lists, so a result of "RAW" proves that the raw line was handed
// back and not the words joined again. With --config given, the remaining words are joined by one
// space. A repeated option keeps the last path, b.ini, and still reports the failure.
const SplitCase kSplitCases[] = {
    // Without the option the raw line is the switch's, byte for byte.
    {"NoOption", {" --Debug "}, "RAW", std::nullopt, ""},
    {"NoWords", {}, "RAW", std::nullopt, ""},
    // Before or after the switch, in either spelling, its name as a switch's.
    {"Before", {"--config", "/etc/a.ini", "--check-config"}, "--check-config", "/etc/a.ini", ""},
    {"After", {"--status", "--config", "/etc/a.ini"}, "--status", "/etc/a.ini", ""},
    {"Alone", {"--config", "/etc/a.ini"}, "", "/etc/a.ini", ""},
    {"Joined", {"--config=/etc/a b.ini", "--debug"}, "--debug", "/etc/a b.ini", ""},
    {"Capitals", {" --CONFIG ", "rel/a.ini"}, "", "rel/a.ini", ""},
    // The path is taken as it is, even one that looks like a switch.
    {"PathLikeASwitch", {"--config", "--debug"}, "", "--debug", ""},
    // What is left still has to be one switch.
    {"TwoSwitchesLeft",
     {"--config", "a.ini", "--debug", "--status"},
     "--debug --status",
     "a.ini",
     ""},
    // Refused.
    {"NoPath",
     {"--debug", "--config"},
     "--debug",
     "",
     "--config needs the path of a settings file"},
    {"EmptyPath", {"--config="}, "", "", "--config needs the path of a settings file"},
    {"Twice",
     {"--config", "a.ini", "--config", "b.ini"},
     "",
     "b.ini",
     "--config is given more than once"},
};

class SplitCommandLineCases : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitCommandLineCases, TakesTheOptionOutAndLeavesTheSwitch) {
  const SplitCase& c = GetParam();
  const CommandLine line = SplitCommandLine("RAW", c.words);
  EXPECT_EQ(line.switchText, c.switchText);
  EXPECT_EQ(line.settingsFile, c.settingsFile);
  EXPECT_EQ(line.failure, c.failure);
}

// The row's name becomes part of the test's name, where googletest accepts letters, digits and
// underscores but no blanks, so new rows need such names, each used once.
INSTANTIATE_TEST_SUITE_P(Cases, SplitCommandLineCases, ::testing::ValuesIn(kSplitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SplitCommandLine, WhatIsLeftSelectsTheSwitch) {
  const std::vector<std::string> words = {"--config", "/etc/a.ini", "--check-config"};
  EXPECT_EQ(FindSwitch(SplitCommandLine("--config /etc/a.ini --check-config", words).switchText),
            Switch::kCheckConfig);
  const std::vector<std::string> alone = {"--config", "/etc/a.ini"};
  EXPECT_EQ(FindSwitch(SplitCommandLine("--config /etc/a.ini", alone).switchText),
            Switch::kService);
}

// A raw Windows command line: blanks between words, quotes around blanks.
TEST(CommandWords, SplitsAtBlanksOutsideQuotes) {
  // Quotes are dropped and the blanks inside them kept, even when they open in the middle of a
  // word, as after --config=. A pair of quotes with nothing inside still makes one word, an empty
  // one, while a blank line makes none. Backslashes stay as they are.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"", {}},
      {"   ", {}},
      {"--debug", {"--debug"}},
      {" --config  C:\\pbx\\a.ini\t--debug ", {"--config", "C:\\pbx\\a.ini", "--debug"}},
      {"--config \"C:\\Program Files\\pbx\\a.ini\" --status",
       {"--config", "C:\\Program Files\\pbx\\a.ini", "--status"}},
      {"--config=\"C:\\a b\\x.ini\"", {"--config=C:\\a b\\x.ini"}},
      {"\"\"", {""}},
  };
  for (const auto& [raw, words] : cases)
    EXPECT_EQ(CommandWords(raw), words) << "raw: " << raw;
}

TEST(VersionText, NamesTheVersionAndACommit) {
  const std::string text = VersionText();
  // rfind with position 0 can match at the start only, which makes this a prefix test.
  EXPECT_EQ(text.rfind("pbxcollector 1.2.1 (commit ", 0), 0u) << text;
  // Longer than the same text with nothing after "commit", so the commit part holds at least one
  // character.
  EXPECT_GT(text.size(), std::string("pbxcollector 1.2.1 (commit )\n").size()) << text;
  EXPECT_EQ(text.back(), '\n');
}

}  // namespace
}  // namespace pbx
