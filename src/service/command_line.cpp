#include "service/command_line.hpp"

#include <array>
#include <string>
#include <utility>

#include "core/run_time_error.hpp"
#include "core/text.hpp"

namespace pbx {

bool IsStatusQuery(std::string_view rawCommandLine) {
  return LowerAscii(TrimSpaces(rawCommandLine)) == "--status";
}

Switch SelectSwitch(std::string_view rawCommandLine) {
  static constexpr std::array<std::pair<std::string_view, Switch>, 6> kSwitches{{
      {"--interactive", Switch::kInteractive},
      {"--debug", Switch::kDebug},
      {"--install", Switch::kInstall},
      {"--remove", Switch::kRemove},
      {"--silentinstall", Switch::kSilentInstall},
      {"--silentremove", Switch::kSilentRemove},
  }};
  const std::string normalised = LowerAscii(TrimSpaces(rawCommandLine));
  for (const auto& [text, which] : kSwitches) {
    if (normalised == text)
      return which;
  }
  if (!rawCommandLine.empty())
    throw SystemError("Invalid command-line argument");
  return Switch::kService;
}

}  // namespace pbx
