/*
 * Turns the login sections that sites name into ordered steps holding the final bytes.
 * ReadDialSettings reads the timeout, then calls ReadLoginScript once for each distinct login
 * name; that fetches the section, sorts its entries by step number, checks the numbering and hands
 * each entry to ParseStep. ParseStep splits off the kind and resolves the escapes, and in a send
 * the secrets too. The first failure ends the reading with an exception: the helpers build it
 * through SectionErrors, and ReadLoginScript adds the line.
 */
#include "config/login_script.hpp"

#include <exception>
#include <map>
#include <utility>

#include "config/setting_error.hpp"
#include "config/settings.hpp"
#include "config/site_table.hpp"
#include "core/run_time_error.hpp"
#include "platform/ini_reader.hpp"

namespace pbx {
namespace {

constexpr std::string_view kExpect = "expect:";
constexpr std::string_view kSend = "send:";

std::optional<int> HexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return std::nullopt;
}

// The step number a key writes: a plain decimal from 1, so that "01" and "1"
// are never two names of one step.
std::optional<std::int32_t> StepNumber(std::string_view key) {
  const auto number = ParseSeconds(key);
  // The number is printed back and compared with the key, which refuses any other spelling the
  // parser may let through, such as a leading zero.
  if (!number || *number < 1 || std::to_string(*number) != key)
    return std::nullopt;
  return number;
}

// The failures of one section, each naming it and the key.
class SectionErrors {
 public:
  explicit SectionErrors(std::string_view name)
      : section_(std::string(kLoginSectionPrefix) + std::string(name)) {}

  const std::string& Section() const { return section_; }

  SettingError Key(std::string_view key, std::string_view why) const {
    return SettingError(
        SettingError::Kind::kInvalidKey, section_, key, std::string(key),
        "Invalid key '" + std::string(key) + "' in [" + section_ + "]: " + std::string(why));
  }
  // The number can be passed in so that a failure of the secrets lookup keeps its own instead of
  // the default.
  SettingError Step(std::string_view key, std::string_view why,
                    std::int32_t number = RunTimeError::kSystemError) const {
    return SettingError(
        SettingError::Kind::kInvalidValue, section_, key, std::string(key),
        "Invalid step " + std::string(key) + " in [" + section_ + "]: " + std::string(why), number);
  }

 private:
  std::string section_;
};

// Turns the empty result of UnescapeLoginText into an error that names the step but does not quote
// its text.
std::string Unescaped(std::string_view text, const SectionErrors& errors, std::string_view key) {
  auto bytes = UnescapeLoginText(text);
  if (!bytes) {
    throw errors.Step(key,
                      "a backslash starts none of the escapes \\r, \\n, \\t, \\\\ and \\xHH "
                      "(two hex digits)");
  }
  return std::move(*bytes);
}

// The bytes of a send step's text: escapes resolved in the written parts, and
// each {secret:NAME} replaced by the secret's value as it is.
std::string SendBytes(std::string_view text, const SectionErrors& errors, std::string_view key,
                      const SecretLookup& secrets, bool& secret) {
  std::string bytes;
  // Each round consumes the text up to and including one closing brace, so `open` is an offset
  // into what is left. For "a{secret:N}\r" the round adds "a" and the value of N, and the "\r" is
  // resolved after the loop. A value goes straight into `bytes`, so braces or backslashes within
  // it are never interpreted.
  for (std::size_t open = text.find(kSecretOpen); open != std::string_view::npos;
       open = text.find(kSecretOpen)) {
    bytes += Unescaped(text.substr(0, open), errors, key);
    const std::size_t close = text.find(kSecretClose, open);
    // With no closing brace, `close` is npos and `close + 1` would wrap to 0, so that case is
    // settled before the length is computed.
    const auto name = close == std::string_view::npos
                          ? std::nullopt
                          : SecretName(text.substr(open, close + 1 - open));
    if (!name) {
      throw errors.Step(key,
                        "write a secret as {secret:NAME}, NAME a line NAME=value of the secrets "
                        "file");
    }
    std::optional<std::string> value;
    try {
      value = LookUpSecret(secrets, *name);
    } catch (const RunTimeError& failure) {
      throw errors.Step(key, failure.Description(), failure.Number());
    }
    if (!value)
      throw errors.Step(key, UnknownSecretText(*name));
    bytes += *value;
    secret = true;
    text.remove_prefix(close + 1);
  }
  return bytes + Unescaped(text, errors, key);
}

LoginStep ParseStep(const platform::IniEntry& entry, const SectionErrors& errors,
                    const SecretLookup& secrets) {
  LoginStep step;
  // Copied before anything is resolved, so that no secret's value can get into the text meant for
  // display.
  step.shown = entry.value;
  std::string_view text = entry.value;
  if (text.starts_with(kExpect)) {
    step.kind = LoginStep::Kind::kExpect;
    text.remove_prefix(kExpect.size());
  } else if (text.starts_with(kSend)) {
    step.kind = LoginStep::Kind::kSend;
    text.remove_prefix(kSend.size());
  } else {
    throw errors.Step(entry.key, "write expect:TEXT or send:TEXT");
  }
  // An empty expect would be met by nothing at all, an empty send send nothing:
  // either is a step left half written.
  if (text.empty())
    throw errors.Step(entry.key, "the step has no text");
  if (step.kind == LoginStep::Kind::kExpect) {
    // What the exchange sends is shown and logged as it comes; a secret in it
    // would be too.
    if (text.find(kSecretOpen) != std::string_view::npos)
      throw errors.Step(entry.key, "a secret is only ever sent, never expected");
    step.text = Unescaped(text, errors, entry.key);
  } else {
    // `step.secret` goes in by reference and becomes true once a placeholder is filled in; a send
    // without one leaves it false.
    step.text = SendBytes(text, errors, entry.key, secrets, step.secret);
  }
  return step;
}

}  // namespace

std::optional<std::string> UnescapeLoginText(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      bytes += text[i];
      continue;
    }
    // Moves on to the character after the backslash; a backslash at the very end has none.
    if (++i == text.size())
      return std::nullopt;
    switch (text[i]) {
      case 'r':
        bytes += '\r';
        break;
      case 'n':
        bytes += '\n';
        break;
      case 't':
        bytes += '\t';
        break;
      case '\\':
        bytes += '\\';
        break;
      case 'x': {
        // Both digits must lie inside the text. In "\x4" the x is at index 1 and the size is 3, so
        // 1 + 2 >= 3 refuses it.
        if (i + 2 >= text.size())
          return std::nullopt;
        const auto high = HexDigit(text[i + 1]);
        const auto low = HexDigit(text[i + 2]);
        if (!high || !low)
          return std::nullopt;
        // For "\x1B" this is 1 * 16 + 11 = 27. The cast keeps the bit pattern for values above
        // 127.
        bytes += static_cast<char>(*high * 16 + *low);
        // Skips the two digits; the loop's own increment then leaves the second one behind.
        i += 2;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return bytes;
}

LoginScript ReadLoginScript(platform::IniReader& reader, std::string_view name,
                            std::string_view site, const SecretLookup& secrets) {
  const SectionErrors errors(name);
  std::vector<platform::IniEntry> entries;
  try {
    entries = reader.SectionEntries(errors.Section());
  } catch (const std::exception&) {
    throw SettingError(SettingError::Kind::kMissingSection, kSitesSection, site, std::string(site),
                       "Site " + std::string(site) + " names login=" + std::string(name) +
                           ", but there is no section [" + errors.Section() + "]");
  }
  if (entries.empty()) {
    throw SettingError(SettingError::Kind::kMissingSection, errors.Section(), {}, {},
                       "The section [" + errors.Section() +
                           "] has no steps: write them as 1=expect:TEXT, 2=send:TEXT and so on");
  }

  // The map puts the steps in number order. It points into `entries`, which must therefore not
  // change while the map is in use.
  std::map<std::int32_t, const platform::IniEntry*> byNumber;
  for (const auto& entry : entries) {
    const auto number = StepNumber(entry.key);
    if (!number)
      throw errors.Key(entry.key, "the keys are the step numbers 1, 2, 3 ...").AtLine(entry.line);
    if (!byNumber.emplace(*number, &entry).second)
      throw errors.Key(entry.key, "step " + entry.key + " is given twice").AtLine(entry.line);
  }
  // With the keys 1, 2 and 4 the loop stops at 4, where 3 was expected, and blames the key after
  // the gap. A section that begins at 2 is refused the same way.
  std::int32_t expected = 1;
  for (const auto& [number, entry] : byNumber) {
    if (number != expected) {
      throw errors
          .Key(entry->key, "there is no step " + std::to_string(expected) +
                               ": number the steps 1, 2, 3 ... without a gap")
          .AtLine(entry->line);
    }
    ++expected;
  }

  LoginScript script;
  script.name = std::string(name);
  // Steps are parsed only after all the numbers have passed, so a numbering mistake is reported
  // first and no secret is looked up for a misnumbered section.
  for (const auto& [number, entry] : byNumber) {
    try {
      script.steps.push_back(ParseStep(*entry, errors, secrets));
    } catch (SettingError& refusal) {
      // The errors from ParseStep name only section and key; the line is added here, where the
      // entry is at hand.
      throw refusal.AtLine(entry->line);
    }
  }
  return script;
}

DialSettings ReadDialSettings(platform::IniReader& reader, const SiteTable& sites,
                              const SecretLookup& secrets) {
  DialSettings settings;
  settings.loginTimeout = ReadSecondsSetting(reader, SettingOf(kSettingsSection, kLoginTimeoutKey));
  for (const SiteEntry& site : sites.entries) {
    const auto& login = site.options.login;
    // Sites that share a login share the script read for the first of them, so an error about a
    // missing section names that first site.
    if (!login || settings.logins.contains(*login))
      continue;
    settings.logins.emplace(*login, ReadLoginScript(reader, *login, site.key, secrets));
  }
  return settings;
}

}  // namespace pbx
