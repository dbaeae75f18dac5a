/*
 * Finds the secrets file and answers questions for single secrets out of it. The first question
 * reads and parses the whole file, and later ones are served from memory.
 */
#include "service/secrets_file.hpp"

#include <map>
#include <memory>
#include <optional>

#include "core/run_time_error.hpp"
#include "platform/application.hpp"
#include "platform/private_file.hpp"

namespace pbx {

std::string SecretsFilePath(const std::string& settingsFolder) {
  if (auto credential = platform::CredentialFile(kSecretsFileName))
    return std::move(*credential);
  return settingsFolder + platform::PathSeparator() + std::string(kSecretsFileName);
}

SecretLookup SecretsFileLookup(std::string path) {
  using Secrets = std::map<std::string, std::string, std::less<>>;
  // Held by pointer so that copies of the lookup share one parsed result; it stays empty when
  // reading or parsing throws, so the next question tries again.
  auto secrets = std::make_shared<std::optional<Secrets>>();
  return [path = std::move(path), secrets](std::string_view name) -> std::optional<std::string> {
    if (!*secrets) {
      const auto text = platform::ReadPrivateFile(path);
      if (!text)
        throw SystemError("A setting names a secret, but there is no secrets file " + path);
      *secrets = ParseSecrets(*text);
    }
    const auto found = (*secrets)->find(name);
    if (found == (*secrets)->end())
      return std::nullopt;
    return found->second;
  };
}

}  // namespace pbx
