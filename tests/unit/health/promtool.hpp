#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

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

/// Whether `promtool check metrics` takes `text` as a status file, what it
/// said when not. A missing promtool is a failure too: the project's script
/// installs it.
::testing::AssertionResult PromtoolAccepts(std::string_view text);

}  // namespace pbx::testing
