/*
 * Turns the text of three optional keys into a SiteFraming. The parsers answer unknown text with
 * nothing, and ReadFramingSettings makes a SettingError of that. Each field is assigned only after
 * its text has parsed, so a refusal leaves the earlier keys applied and the later fields
 * untouched.
 */
#include "config/framing.hpp"

#include "config/setting_error.hpp"
#include "config/settings.hpp"
#include "core/run_time_error.hpp"
#include "core/text.hpp"
#include "platform/ini_reader.hpp"

namespace pbx {
namespace {

// The key's text; nothing when it is absent or blank.
std::optional<std::string> Given(platform::IniReader& reader, std::string_view key) {
  std::string text = reader.ReadKey(kSettingsSection, key, kAbsentKey);
  if (text == kAbsentKey || TrimBlanks(text).empty())
    return std::nullopt;
  // Returned untrimmed, so a refusal quotes the text as it was read; the parsers trim for
  // themselves.
  return text;
}

// Never returns, which is why the callers may dereference their optional right after the check.
[[noreturn]] void Invalid(std::string_view key, const std::string& text) {
  throw SettingError(SettingError::Kind::kInvalidValue, kSettingsSection, key, std::string(key),
                     "Invalid value for " + std::string(key) + ": " + text);
}

}  // namespace

std::string_view FramingName(Framing framing) noexcept {
  return framing == Framing::kLine ? "line" : "chunk";
}

std::optional<Framing> ParseFraming(std::string_view text) noexcept {
  text = TrimBlanks(text);
  // The comparison is exact: " line " passes after trimming, "Line" does not.
  if (text == "chunk")
    return Framing::kChunk;
  if (text == "line")
    return Framing::kLine;
  return std::nullopt;
}

std::optional<bool> ParseLowercase(std::string_view text) noexcept {
  text = TrimBlanks(text);
  if (text == "1")
    return true;
  if (text == "0")
    return false;
  return std::nullopt;
}

void ReadFramingSettings(platform::IniReader& reader, SiteFraming& settings) {
  if (const auto text = Given(reader, "framing")) {
    const auto framing = ParseFraming(*text);
    if (!framing)
      Invalid("framing", *text);
    settings.framing = *framing;
  }
  if (const auto text = Given(reader, "lowercase")) {
    const auto lowercase = ParseLowercase(*text);
    // Asks whether the text parsed, not whether it says true: "0" gives an optional that holds
    // false, and passes.
    if (!lowercase)
      Invalid("lowercase", *text);
    settings.lowercase = *lowercase;
  }
  if (const auto text = Given(reader, "finish_on_close")) {
    // Written as lowercase is: 1 or 0.
    const auto finish = ParseLowercase(*text);
    if (!finish)
      Invalid("finish_on_close", *text);
    settings.finishOnClose = *finish;
  }
}

}  // namespace pbx
