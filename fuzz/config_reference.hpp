#pragma once

namespace pbx {
namespace platform {
class IniReader;
}
class SocketControl;
struct Settings;
struct SiteTable;
}  // namespace pbx

namespace pbx::fuzz {

/// The settings step written down plainly, one key after the other, for the
/// real one to be compared with: same reads, same socket calls, same fields,
/// same failure.
void ReferenceReadSettings(platform::IniReader& reader, Settings& settings, SocketControl& sockets);

/// The site-table step written down plainly, entry by entry.
void ReferenceBuildSiteTable(platform::IniReader& reader, SiteTable& table, SocketControl& sockets);

}  // namespace pbx::fuzz
