/*
 * Tests how numbered login steps in a settings file become scripts of expected and sent bytes, and
 * how faults are reported. The escape decoder is checked alone first, then one script section at a
 * time, and last the dial settings, which gather the scripts that the site table names. Each
 * settings text goes into a SettingsFile, whose reader is passed to the code under test together
 * with a lookup function standing for the secrets file. Failures arrive as RunTimeError, and their
 * full wording is compared, so changing a message means changing the expected text here as well.
 */
#include "config/login_script.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/site_table.hpp"
#include "core/run_time_error.hpp"
#include "settings_file.hpp"

namespace pbx {
namespace {

using testing::BuildSitesOrThrow;
using testing::SettingsFile;
using Kind = LoginStep::Kind;

// A distinctive text, so that searching an error message or a step's `shown` for it reveals a
// leaked secret. It should not occur in any case's ordinary text, or those searches would fail for
// the wrong reason.
constexpr const char* kPassword = "Pw-7734x";

// The secrets file of these tests: one secret, "panasonic".
SecretLookup Secrets() {
  // An unknown name gives nullopt rather than an empty string; the UnknownSecret case relies on
  // that to get its "no secret named" error.
  return [](std::string_view name) -> std::optional<std::string> {
    if (name == "panasonic")
      return std::string(kPassword);
    return std::nullopt;
  };
}

// Covers both outcomes of the decoder: the decoded bytes, or nullopt for the whole text as soon as
// one escape is bad.
TEST(UnescapeLoginText, ResolvesTheFiveEscapesAndRefusesAnyOther) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  // The literals are escaped once more for C++, so "\\\\r" is two backslashes and an r in the
  // input. The pair becomes one backslash and the r stays a letter, where a second pass over the
  // result would wrongly make a carriage return. Results holding zero bytes are built with an
  // explicit length, because a plain literal would end at the first zero.
  const Case cases[] = {
      {"SMDR", "SMDR"},
      {"", ""},
      {"SMDR\\r", "SMDR\r"},
      {"a\\nb\\tc\\\\d", "a\nb\tc\\d"},
      {"\\x02\\x00\\x00\\x00", std::string("\x02\0\0\0", 4)},
      {"\\xfF\\x7e", "\xff~"},
      {"\\\\r", "\\r"},
      // Anything else after a backslash, or nothing, is no escape.
      {"\\", std::nullopt},
      {"SMDR\\", std::nullopt},
      {"\\a", std::nullopt},
      {"\\R", std::nullopt},
      {"\\\"", std::nullopt},
      {"\\x", std::nullopt},
      {"\\x0", std::nullopt},
      {"\\x0g", std::nullopt},
      {"\\xg0", std::nullopt},
      {"\\X41", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(UnescapeLoginText(c.text), c.bytes) << "text=\"" << c.text << "\"";
}

// Builds an expected step from its decoded bytes and its form as written in the file. The secret
// flag is fixed to false, since a secret reference in an expect step is refused.
LoginStep Expect(std::string text, std::string shown) {
  return {Kind::kExpect, std::move(text), std::move(shown), false};
}
// `secret` is true when `text` contains a looked-up value; `shown` then still holds the
// {secret:NAME} reference instead of that value.
LoginStep Send(std::string text, std::string shown, bool secret = false) {
  return {Kind::kSend, std::move(text), std::move(shown), secret};
}

// One section body and its outcome. Without `error` the steps must match; with it the steps are
// left empty and are not compared.
struct ScriptCase {
  const char* name;
  std::string lines;  // of the section [Login panasonic]
  std::vector<LoginStep> steps;
  std::optional<std::string> error = std::nullopt;
};

// In the first case, step 4 is written {secret:panasonic}\r with a backslash and an r. Its text
// becomes the password plus one carriage return byte, while `shown` keeps the written form.
const ScriptCase kScriptCases[] = {
    {"PromptsAndASecret",
     "1=expect:Login:\n2=send:SMDR\\r\n3=expect:Password:\n4=send:{secret:panasonic}\\r\n",
     {Expect("Login:", "expect:Login:"), Send("SMDR\r", "send:SMDR\\r"),
      Expect("Password:", "expect:Password:"),
      Send(std::string(kPassword) + "\r", "send:{secret:panasonic}\\r", true)}},
    {"BinaryHello",
     "1=send:\\x02\\x00\\x00\\x00\n",
     {Send(std::string("\x02\0\0\0", 4), "send:\\x02\\x00\\x00\\x00")}},
    // Number order, whatever the file order; blanks around the key are the
    // reader's.
    {"NumberOrder",
     "3=send:c\n1=expect:a\n 2 =send:b\n",
     {Expect("a", "expect:a"), Send("b", "send:b"), Send("c", "send:c")}},
    // A secret amid written text, and a text that only looks like a reference.
    {"SecretAmidText",
     "1=send:u=admin;p={secret:panasonic};\\n\n2=expect:{secret\n",
     {Send(std::string("u=admin;p=") + kPassword + ";\n", "send:u=admin;p={secret:panasonic};\\n",
           true),
      Expect("{secret", "expect:{secret")}},
    // The secret's value is taken as it is, never unescaped; the text after
    // the kind is kept exactly.
    {"TextAfterTheKindAsWritten",
     "1=expect: Login: \\x20\n2=send:expect:\n",
     {Expect(" Login:  ", "expect: Login: \\x20"), Send("expect:", "send:expect:")}},

    {"EmptySection",
     "",
     {},
     "The section [Login panasonic] has no steps: write them as 1=expect:TEXT, 2=send:TEXT and so "
     "on"},
    {"KeyNoNumber",
     "1=send:a\nfirst=send:b\n",
     {},
     "Invalid key 'first' in [Login panasonic]: the keys are the step numbers 1, 2, 3 ..."},
    {"KeyZero",
     "0=send:a\n",
     {},
     "Invalid key '0' in [Login panasonic]: the keys are the step numbers 1, 2, 3 ..."},
    {"KeyLeadingZero",
     "01=send:a\n",
     {},
     "Invalid key '01' in [Login panasonic]: the keys are the step numbers 1, 2, 3 ..."},
    {"KeyNegative",
     "-1=send:a\n",
     {},
     "Invalid key '-1' in [Login panasonic]: the keys are the step numbers 1, 2, 3 ..."},
    {"KeyFraction",
     "1.5=send:a\n",
     {},
     "Invalid key '1.5' in [Login panasonic]: the keys are the step numbers 1, 2, 3 ..."},
    {"Duplicate",
     "1=send:a\n2=send:b\n2=send:c\n",
     {},
     "Invalid key '2' in [Login panasonic]: step 2 is given twice"},
    {"Gap",
     "1=send:a\n2=send:b\n4=send:d\n5=send:e\n",
     {},
     "Invalid key '4' in [Login panasonic]: there is no step 3: number the steps 1, 2, 3 ... "
     "without a gap"},
    {"NoFirstStep",
     "2=send:b\n",
     {},
     "Invalid key '2' in [Login panasonic]: there is no step 1: number the steps 1, 2, 3 ... "
     "without a gap"},
    {"OtherKind",
     "1=wait:Login:\n",
     {},
     "Invalid step 1 in [Login panasonic]: write expect:TEXT or send:TEXT"},
    {"KindInCapitals",
     "1=Expect:Login:\n",
     {},
     "Invalid step 1 in [Login panasonic]: write expect:TEXT or send:TEXT"},
    {"NoKind",
     "1=Login:\n",
     {},
     "Invalid step 1 in [Login panasonic]: write expect:TEXT or send:TEXT"},
    {"EmptyExpect", "1=expect:\n", {}, "Invalid step 1 in [Login panasonic]: the step has no text"},
    {"EmptySend", "1=send:\n", {}, "Invalid step 1 in [Login panasonic]: the step has no text"},
    {"BadEscape",
     "1=send:SMDR\\q\n",
     {},
     "Invalid step 1 in [Login panasonic]: a backslash starts none of the escapes \\r, \\n, \\t, "
     "\\\\ and \\xHH (two hex digits)"},
    {"BadEscapeAfterASecret",
     "1=send:{secret:panasonic}\\x4\n",
     {},
     "Invalid step 1 in [Login panasonic]: a backslash starts none of the escapes \\r, \\n, \\t, "
     "\\\\ and \\xHH (two hex digits)"},
    {"SecretInAnExpect",
     "1=expect:{secret:panasonic}\n",
     {},
     "Invalid step 1 in [Login panasonic]: a secret is only ever sent, never expected"},
    {"UnknownSecret",
     "1=send:{secret:other}\n",
     {},
     "Invalid step 1 in [Login panasonic]: the secrets file has no secret named 'other'"},
    {"UnclosedSecret",
     "1=send:{secret:panasonic\n",
     {},
     "Invalid step 1 in [Login panasonic]: write a secret as {secret:NAME}, NAME a line "
     "NAME=value of the secrets file"},
    {"EmptySecretName",
     "1=send:{secret:}\n",
     {},
     "Invalid step 1 in [Login panasonic]: write a secret as {secret:NAME}, NAME a line "
     "NAME=value of the secrets file"},
    // The steps are checked in number order, after the keys.
    {"FirstBadStepByNumber",
     "2=wait:b\n1=send:\\q\n",
     {},
     "Invalid step 1 in [Login panasonic]: a backslash starts none of the escapes \\r, \\n, \\t, "
     "\\\\ and \\xHH (two hex digits)"},
    {"KeysBeforeSteps",
     "1=wait:a\n3=send:c\n",
     {},
     "Invalid key '3' in [Login panasonic]: there is no step 2: number the steps 1, 2, 3 ... "
     "without a gap"},
};

class LoginScripts : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(LoginScripts, AreTheNumberedStepsOfTheirSection) {
  const ScriptCase& c = GetParam();
  // The section [Other] follows directly, so an empty `lines` still leaves an existing section
  // without entries. Its step 9 would show up as a gap or an extra step if reading ran past the
  // end of the login section.
  SettingsFile file("[Sites]\n21=10.1.2.3,dial=1752,login=panasonic\n[Login panasonic]\n" +
                    c.lines + "[Other]\n9=send:x\n");
  std::optional<LoginScript> script;
  std::optional<std::string> error;
  try {
    script = ReadLoginScript(*file.reader, "panasonic", "21", Secrets());
  } catch (const RunTimeError& e) {
    // Faults in the script itself carry this number; an error thrown by the secret lookup keeps
    // its own, as a later test checks.
    EXPECT_EQ(e.Number(), RunTimeError::kSystemError);
    error = std::string(e.Description());
  }
  // Comparing the optionals catches a missing error, an unexpected one and a wrong text alike.
  EXPECT_EQ(error, c.error);
  if (error) {
    // Matters most for BadEscapeAfterASecret, where a valid secret reference comes before the
    // fault in the same step.
    EXPECT_EQ(error->find(kPassword), std::string::npos);
    return;
  }
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(script->name, "panasonic");
  EXPECT_EQ(script->steps, c.steps);
  // The password may be in `text`, which is what gets sent, but not in the form meant for display.
  for (const auto& step : script->steps)
    EXPECT_EQ(step.shown.find(kPassword), std::string::npos) << step.shown;
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Sections, LoginScripts, ::testing::ValuesIn(kScriptCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The site number is passed in as "21" purely from the caller's side, and the error must repeat it
// so that the line with the bad login= can be found.
TEST(ReadLoginScript, AMissingSectionNamesTheSiteAndTheSection) {
  SettingsFile file("[Sites]\n21=10.1.2.3,dial=1752,login=panasonic\n[Login other]\n1=send:x\n");
  try {
    ReadLoginScript(*file.reader, "panasonic", "21", Secrets());
    FAIL() << "no error";
  } catch (const RunTimeError& e) {
    EXPECT_EQ(e.Number(), RunTimeError::kSystemError);
    EXPECT_EQ(e.Description(),
              "Site 21 names login=panasonic, but there is no section [Login panasonic]");
  }
}

TEST(ReadLoginScript, AFailingSecretsFileKeepsItsNumberAndIsToldWithTheStep) {
  SettingsFile file("[Login panasonic]\n1=expect:Login:\n2=send:{secret:panasonic}\n");
  // Throws on every call, so it serves both as a failing secrets file and as a probe for whether
  // the lookup is used at all.
  const SecretLookup refusing = [](std::string_view) -> std::optional<std::string> {
    throw RunTimeError(13, "Secrets file /x/pbxcollector.secrets may be read by others");
  };
  try {
    ReadLoginScript(*file.reader, "panasonic", "21", refusing);
    FAIL() << "no error";
  } catch (const RunTimeError& e) {
    // The description gains the step as a prefix, but the number must pass through unchanged.
    EXPECT_EQ(e.Number(), 13);
    EXPECT_EQ(e.Description(),
              "Invalid step 2 in [Login panasonic]: Secrets file /x/pbxcollector.secrets may be "
              "read by others");
  }
  // Without a secret the secrets file is never asked.
  SettingsFile plain("[Login panasonic]\n1=expect:Login:\n2=send:SMDR\\r\n");
  // Two steps coming back proves the point, since one call to `refusing` would have thrown.
  EXPECT_EQ(ReadLoginScript(*plain.reader, "panasonic", "21", refusing).steps.size(), 2u);
}

// The site table and dial settings of a settings file.
struct DialFile {
  // The table is filled in the body, after both members exist. An error in [Sites] leaves the
  // constructor, so it is not mistaken for an error of ReadDialSettings.
  explicit DialFile(const std::string& text) : file(text) {
    BuildSitesOrThrow(*file.reader, table);
  }
  SettingsFile file;
  SiteTable table;
};

TEST(ReadDialSettings, TheLoginTimeoutAndTheSectionsTheSitesName) {
  struct Case {
    const char* name;
    std::string file;
    // 10 is the value expected when the key is absent or empty. In the error cases it is only a
    // filler, as the loop moves on before comparing it.
    std::int32_t timeout;
    // Listed in the order the result is walked, here alphabetical: hello comes before panasonic
    // although site 21 names panasonic first.
    std::vector<std::string> logins;
    std::optional<std::string> error = std::nullopt;
  };
  // The step "wait" in [Login unused] has no valid kind, so reading that section would raise an
  // error and fail NamedSections.
  const std::string kSections =
      "[Login panasonic]\n1=expect:Login:\n2=send:SMDR\\r\n[Login hello]\n1=send:\\x02\n"
      "[Login unused]\n1=wait\n";
  // TimeoutBeforeSections holds two faults, a timeout of -1 and a login without a section;
  // expecting the timeout error fixes the order of the checks.
  const Case cases[] = {
      {"NoKeyNoSite", "[Sites]\n1=10.0.0.1\n", 10, {}},
      {"EmptyKey", "[TCP Server Service]\nlogin_timeout=\n[Sites]\n", 10, {}},
      {"Timeout", "[TCP Server Service]\nlogin_timeout= 30 \n[Sites]\n", 30, {}},
      {"TimeoutOne", "[TCP Server Service]\nlogin_timeout=1\n[Sites]\n", 1, {}},
      {"TimeoutZero",
       "[TCP Server Service]\nlogin_timeout=0\n[Sites]\n",
       10,
       {},
       "Invalid value for login_timeout: 0"},
      {"TimeoutWord",
       "[TCP Server Service]\nlogin_timeout=soon\n[Sites]\n",
       10,
       {},
       "Invalid value for login_timeout: soon"},
      {"TimeoutFraction",
       "[TCP Server Service]\nlogin_timeout=2.5\n[Sites]\n",
       10,
       {},
       "Invalid value for login_timeout: 2.5"},
      // Only the sections a site names are read, each once; an unused one may
      // hold anything.
      {"NamedSections",
       "[Sites]\n21=10.1.2.3,dial=1752,login=panasonic\n22=10.1.2.4,dial=2300\n"
       "23=10.1.2.5,dial=4000,login=hello\n24=10.1.2.6,dial=4000,login=panasonic\n" +
           kSections,
       10,
       {"hello", "panasonic"}},
      {"TimeoutBeforeSections",
       "[TCP Server Service]\nlogin_timeout=-1\n[Sites]\n21=10.1.2.3,dial=1752,login=missing\n",
       10,
       {},
       "Invalid value for login_timeout: -1"},
      {"MissingSectionOfALaterSite",
       "[Sites]\n21=10.1.2.3,dial=1752,login=panasonic\n22=10.1.2.4,dial=1752,login=absent\n" +
           kSections,
       10,
       {},
       "Site 22 names login=absent, but there is no section [Login absent]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DialFile dial(c.file);
    std::optional<DialSettings> settings;
    std::optional<std::string> error;
    try {
      settings = ReadDialSettings(*dial.file.reader, dial.table, Secrets());
    } catch (const RunTimeError& e) {
      error = std::string(e.Description());
    }
    EXPECT_EQ(error, c.error);
    // An unexpected error has already been recorded above, so skipping here avoids reading an
    // empty optional and lets the remaining cases run.
    if (!settings)
      continue;
    EXPECT_EQ(settings->loginTimeout, c.timeout);
    std::vector<std::string> logins;
    for (const auto& [name, script] : settings->logins) {
      logins.push_back(name);
      EXPECT_EQ(script.name, name);
    }
    EXPECT_EQ(logins, c.logins);
  }
}

// Sections stand in the opposite order to the sites, and panasonic's step 2 is written before step
// 1, so neither scripts nor steps can be matched by file position.
TEST(ReadDialSettings, GivesEachSiteTheStepsOfItsOwnSection) {
  DialFile dial(
      "[Sites]\n21=10.1.2.3,dial=1752,login=panasonic\n23=10.1.2.5,dial=4000,login=hello\n"
      "[Login hello]\n1=send:\\x02\n[Login panasonic]\n2=send:{secret:panasonic}\n"
      "1=expect:Password:\n");
  const DialSettings settings = ReadDialSettings(*dial.file.reader, dial.table, Secrets());
  EXPECT_EQ(settings.logins.at("hello").steps, (std::vector{Send("\x02", "send:\\x02")}));
  EXPECT_EQ(settings.logins.at("panasonic").steps,
            (std::vector{Expect("Password:", "expect:Password:"),
                         Send(kPassword, "send:{secret:panasonic}", true)}));
}

}  // namespace
}  // namespace pbx
