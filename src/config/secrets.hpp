#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pbx {

/// The value of the secret NAME, or nothing when the secrets file has none.
/// Throws RunTimeError when the secrets file cannot be used.
using SecretLookup = std::function<std::optional<std::string>(std::string_view name)>;

/// How a setting names a secret instead of holding it: "{secret:NAME}".
inline constexpr std::string_view kSecretOpen = "{secret:";
inline constexpr char kSecretClose = '}';

/// The NAME of `text` when `text` is one whole "{secret:NAME}" with a NAME
/// that is not empty; nothing for any other text. Never throws.
std::optional<std::string_view> SecretName(std::string_view text) noexcept;

/// The value of the secret `name` through `secrets`; nothing when there is no
/// lookup or the secrets file has no such secret. Throws what `secrets`
/// throws.
std::optional<std::string> LookUpSecret(const SecretLookup& secrets, std::string_view name);

/// Why a named secret cannot be used: "the secrets file has no secret named
/// 'NAME'", for an error text that names the setting before it.
std::string UnknownSecretText(std::string_view name);

/// The secrets of a secrets file's text: `NAME=value` lines, blanks around the
/// name trimmed, the value taken as written up to the line's end (CR removed);
/// empty lines and lines starting with "#" are skipped. Throws RunTimeError
/// (512) for a line without "=" or with an empty name, naming its line number
/// but never its text.
std::map<std::string, std::string, std::less<>> ParseSecrets(std::string_view text);

}  // namespace pbx
