#include "service/command_line.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "core/run_time_error.hpp"

namespace pbx {
namespace {

struct SwitchCase {
  const char* raw;
  std::optional<Switch> selected;  // nullopt: an invalid argument
};

const SwitchCase kSwitchCases[] = {
    // The six switches and the empty line.
    {"", Switch::kService},
    {"--interactive", Switch::kInteractive},
    {"--debug", Switch::kDebug},
    {"--install", Switch::kInstall},
    {"--remove", Switch::kRemove},
    {"--silentinstall", Switch::kSilentInstall},
    {"--silentremove", Switch::kSilentRemove},
    {"--check-config", Switch::kCheckConfig},
    {"  --Check-Config ", Switch::kCheckConfig},
    {"--check-config now", std::nullopt},
    {"--checkconfig", std::nullopt},
    // Case and surrounding spaces do not matter.
    {"--INSTALL", Switch::kInstall},
    {"--InStAlL", Switch::kInstall},
    {"  --install  ", Switch::kInstall},
    {" --Debug", Switch::kDebug},
    // Anything else is invalid, a line of spaces included.
    {" ", std::nullopt},
    {"   ", std::nullopt},
    {"--install now", std::nullopt},
    {"/install", std::nullopt},
    {"--install\t", std::nullopt},
    {"\t--install", std::nullopt},
    {"-install", std::nullopt},
    {"--", std::nullopt},
    {"--interactive --debug", std::nullopt},
};

TEST(SelectSwitch, NormalisesAndComparesExactly) {
  for (const auto& c : kSwitchCases) {
    EXPECT_EQ(FindSwitch(c.raw), c.selected) << "raw=\"" << c.raw << "\"";
    if (c.selected) {
      EXPECT_EQ(SelectSwitch(c.raw), *c.selected) << "raw=\"" << c.raw << "\"";
      continue;
    }
    try {
      SelectSwitch(c.raw);
      ADD_FAILURE() << "accepted raw=\"" << c.raw << "\"";
    } catch (const RunTimeError& e) {
      EXPECT_EQ(e.Number(), 512) << "raw=\"" << c.raw << "\"";
      EXPECT_EQ(e.Description(), "Invalid command-line argument") << "raw=\"" << c.raw << "\"";
    }
  }
}

}  // namespace
}  // namespace pbx
