#pragma once

// The shape of a capture file's name, read by plain character tests: the tests,
// the load generator and the fault tests all pick a data folder's files by it.
// (Not std::regex: GCC 12's <regex> does not build warning-free under
// -fsanitize=address.)

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>

namespace pbx::testing {

/// The parts of `<site>_<yyyymmddhhnnss><5 hex digits>.<extension>`, as views
/// into the name that was read.
struct CaptureNameParts {
  std::string_view site;       // one or more digits
  std::string_view stamp;      // the 14 digits of the opening time
  std::string_view extension;  // with its dot: ".ip", ".dat", ...
};

/// The parts of `name`, or nothing when it does not have a capture file's
/// shape. The 5 suffix digits are upper-case hex; the extension is a dot and
/// one or more letters, digits or underscores.
inline std::optional<CaptureNameParts> ParseCaptureName(std::string_view name) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto hex = [&](char c) { return digit(c) || (c >= 'A' && c <= 'F'); };
  const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  const auto all = [](std::string_view part, auto test) {
    return std::all_of(part.begin(), part.end(), test);
  };

  const std::size_t underscore = name.find('_');
  if (underscore == 0 || underscore == std::string_view::npos ||
      !all(name.substr(0, underscore), digit))
    return std::nullopt;
  const std::string_view rest = name.substr(underscore + 1);
  if (rest.size() < 14 + 5 + 2 || !all(rest.substr(0, 14), digit) ||
      !all(rest.substr(14, 5), hex) || rest[19] != '.' || !all(rest.substr(20), word))
    return std::nullopt;
  return CaptureNameParts{name.substr(0, underscore), rest.substr(0, 14), rest.substr(19)};
}

/// Whether `extension` is a capture file's: ".ip" (open) or ".dat" (finished).
inline bool IsCaptureExtension(std::string_view extension) {
  return extension == ".ip" || extension == ".dat";
}

}  // namespace pbx::testing
