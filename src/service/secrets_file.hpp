#pragma once

#include <string>
#include <string_view>

#include "config/secrets.hpp"

namespace pbx {

/// The name of the secrets file beside the program.
inline constexpr std::string_view kSecretsFileName = "pbxcollector.secrets";

/// The secrets file a start reads: the credential of that name when the
/// service manager handed one (systemd's LoadCredential=), else the file of
/// that name in `settingsFolder`. Never throws but std::bad_alloc.
std::string SecretsFilePath(const std::string& settingsFolder);

/// The secrets of the file at `path`, read at the first question only, so that
/// a settings file that names no secret never opens it. A question throws
/// RunTimeError (512) when the file is missing ("A setting names a secret, but
/// there is no secrets file " + path), fails the owner and mode check
/// (ReadPrivateFile) or has a malformed line; no message carries a value.
SecretLookup SecretsFileLookup(std::string path);

}  // namespace pbx
