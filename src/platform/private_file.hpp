#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pbx::platform {

/// The text of a file that holds secrets, or nothing when no file has that
/// name. On POSIX the file must be a regular file (not a link) that belongs to
/// the process's user and that neither its group nor others may read or
/// write; otherwise this throws RunTimeError (512) naming the file and the fix
/// ("chmod 600 <path>", "chown"). Throws RunTimeError for a file that cannot
/// be read, that is not a regular file (a FIFO, a device: refused without
/// waiting on it, as ReadBoundedFile does), or that holds more than 64 KiB,
/// of which at most one byte more is read. The text is never part of a
/// message.
std::optional<std::string> ReadPrivateFile(const std::string& path);

/// The file `name` among the credentials the service manager handed this
/// process (systemd's LoadCredential=, in $CREDENTIALS_DIRECTORY); nothing
/// when there is no such folder or no such file in it, and always nothing on
/// a system without credentials. Never throws.
std::optional<std::string> CredentialFile(std::string_view name) noexcept;

/// This machine's host name as the system gives it. Throws RunTimeError.
std::string HostName();

}  // namespace pbx::platform
