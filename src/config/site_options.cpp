#include "config/site_options.hpp"

#include <limits>
#include <string>

#include "core/run_time_error.hpp"

namespace pbx {
namespace {

std::string_view TrimBlanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos)
    return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

[[noreturn]] void Refuse(std::string_view what, std::string_view key, std::string_view part) {
  throw SystemError(std::string(what) + " option for site " + std::string(key) + ": " +
                    std::string(part));
}

}  // namespace

std::optional<std::int32_t> ParseSeconds(std::string_view text) {
  text = TrimBlanks(text);
  if (text.empty())
    return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > std::numeric_limits<std::int32_t>::max())
      return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

SiteOptions ParseSiteOptions(std::string_view key, std::string_view value) {
  SiteOptions options;
  std::size_t comma = value.find(',');
  while (comma != std::string_view::npos) {
    value.remove_prefix(comma + 1);
    comma = value.find(',');
    const std::string_view part = value.substr(0, comma);
    const std::size_t equals = part.find('=');
    if (equals == std::string_view::npos)
      continue;
    const std::string_view name = TrimBlanks(part.substr(0, equals));
    const std::string_view text = part.substr(equals + 1);
    if (name != "silence")
      Refuse("Unknown", key, part);
    const auto seconds = ParseSeconds(text);
    if (!seconds || options.silence)
      Refuse("Invalid", key, part);
    options.silence = seconds;
  }
  return options;
}

}  // namespace pbx
