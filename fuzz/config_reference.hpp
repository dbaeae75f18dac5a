#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pbx {
namespace platform {
class IniReader;
}
struct Settings;
struct SiteTable;
}  // namespace pbx

namespace pbx::fuzz {

/// The settings step written down plainly, one key after the other, for the
/// real one to be compared with: same reads, same fields, same failure.
void ReferenceReadSettings(platform::IniReader& reader, Settings& settings);

/// The site-table step written down plainly, entry by entry: each refused
/// entry left out, its error (number and text) in `refused`, with its line.
struct ReferenceRefusal {
  std::int32_t line = 0;
  std::int32_t number = 0;
  std::string description;
};
void ReferenceBuildSiteTable(platform::IniReader& reader, SiteTable& table,
                             std::vector<ReferenceRefusal>& refused);

}  // namespace pbx::fuzz
