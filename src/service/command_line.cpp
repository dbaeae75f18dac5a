#include "service/command_line.hpp"

#include <array>
#include <string>
#include <utility>

#include "core/run_time_error.hpp"
#include "core/text.hpp"

namespace pbx {

std::optional<Switch> FindSwitch(std::string_view rawCommandLine) {
  static constexpr std::array<std::pair<std::string_view, Switch>, 7> kSwitches{{
      {"--interactive", Switch::kInteractive},
      {"--debug", Switch::kDebug},
      {"--install", Switch::kInstall},
      {"--remove", Switch::kRemove},
      {"--silentinstall", Switch::kSilentInstall},
      {"--silentremove", Switch::kSilentRemove},
      {"--check-config", Switch::kCheckConfig},
  }};
  const std::string normalised = LowerAscii(TrimSpaces(rawCommandLine));
  for (const auto& [text, which] : kSwitches) {
    if (normalised == text)
      return which;
  }
  if (!rawCommandLine.empty())
    return std::nullopt;
  return Switch::kService;
}

Switch SelectSwitch(std::string_view rawCommandLine) {
  if (const auto chosen = FindSwitch(rawCommandLine))
    return *chosen;
  throw SystemError("Invalid command-line argument");
}

}  // namespace pbx
