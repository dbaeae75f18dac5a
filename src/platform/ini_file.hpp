#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pbx::platform {

/// What reading a settings file gave.
struct IniFileContent {
  enum class Outcome {
    kRead,     ///< `bytes` holds the whole file
    kMissing,  ///< no file (nor link to one) has that path
    kRefused,  ///< the file exists but cannot be used; `failure` says why
  };
  Outcome outcome = Outcome::kMissing;
  std::string bytes;
  /// The error text for kRefused, naming the path and the system's reason (or
  /// the size of a file over the limit).
  std::string failure;
};

/// Reads the file at `path` whole, as ReadBoundedFile does within
/// kIniFileLimit: refuses, without waiting on it, anything that is not a
/// regular file (a folder, a FIFO, a device), and a file over the limit; never
/// reads more than one byte past it. Throws only std::bad_alloc.
IniFileContent ReadIniFile(const std::string& path);

/// The answer for a file that exists but cannot be read: "Can't read INI file:
/// <path>: <reason>". Throws only std::bad_alloc.
IniFileContent RefusedIniFile(std::string_view path, std::string_view reason);

/// The answer for a file over kIniFileLimit: "INI file too large: <path>:
/// <size> bytes (the limit is ...)", or "more than ..." when the file grew past
/// the limit while it was read (`size` unknown). Throws only std::bad_alloc.
IniFileContent OversizedIniFile(std::string_view path, std::optional<std::uint64_t> size);

}  // namespace pbx::platform
