/*
 * Recognises references to secrets, looks them up through a callback and parses the text of a
 * secrets file into a map. Its own error texts carry a name or a line number, never a value.
 */
#include "config/secrets.hpp"

#include "core/run_time_error.hpp"
#include "core/text.hpp"

namespace pbx {

std::optional<std::string_view> SecretName(std::string_view text) noexcept {
  // The size test refuses an empty name: `{secret:}` is 9 characters, the 8 of the opening and the
  // brace.
  if (!text.starts_with(kSecretOpen) || !text.ends_with(kSecretClose) ||
      text.size() == kSecretOpen.size() + 1) {
    return std::nullopt;
  }
  return text.substr(kSecretOpen.size(), text.size() - kSecretOpen.size() - 1);
}

std::optional<std::string> LookUpSecret(const SecretLookup& secrets, std::string_view name) {
  // An empty std::function would throw when called, so it is tested first.
  return secrets ? secrets(name) : std::nullopt;
}

std::string UnknownSecretText(std::string_view name) {
  return "the secrets file has no secret named '" + std::string(name) + "'";
}

std::map<std::string, std::string, std::less<>> ParseSecrets(std::string_view text) {
  std::map<std::string, std::string, std::less<>> secrets;
  int number = 0;
  while (!text.empty()) {
    // Counts skipped lines too, so that the number in an error matches the file.
    ++number;
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    const std::string_view content = TrimBlanksAndReturns(line);
    if (content.empty() || content.front() == '#')
      continue;
    // The first "=" splits the line, so a value may hold more of them: `K=a=b` gives K the value
    // `a=b`.
    const auto equals = line.find('=');
    const std::string_view name = equals == std::string_view::npos
                                      ? std::string_view{}
                                      : TrimBlanksAndReturns(line.substr(0, equals));
    if (name.empty())
      throw SystemError("Secrets file line " + std::to_string(number) + " is not NAME=value");
    // When a name comes twice, emplace keeps the first value.
    secrets.emplace(std::string(name), std::string(line.substr(equals + 1)));
  }
  return secrets;
}

}  // namespace pbx
