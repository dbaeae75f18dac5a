#pragma once

#include <string>
#include <string_view>

namespace pbx::testing {

/// The cleaning of a chunk read plainly, one step after the other: NULs
/// dropped, then the spaces at both ends, then A to Z lower-cased. The unit
/// tests and the fuzz target hold the real, faster cleaning against it.
inline std::string CleanedByTheRule(std::string_view chunk) {
  std::string kept;
  for (const char c : chunk) {
    if (c != '\0')
      kept += c;
  }
  const std::size_t first = kept.find_first_not_of(' ');
  if (first == std::string::npos)
    return {};
  std::string cleaned = kept.substr(first, kept.find_last_not_of(' ') - first + 1);
  for (char& c : cleaned) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return cleaned;
}

}  // namespace pbx::testing
