#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pbx::testing {

/// What `promtool check metrics` said of a file.
struct PromtoolVerdict {
  int status = -1;     // its exit status
  std::string output;  // standard output and error together
};

/// `promtool check metrics` on `file` (read from standard input), started by
/// its process id and killed after 30 s. Nothing when promtool is not on PATH
/// (scripts/install-deps installs it).
std::optional<PromtoolVerdict> CheckMetrics(const std::filesystem::path& file);

}  // namespace pbx::testing
