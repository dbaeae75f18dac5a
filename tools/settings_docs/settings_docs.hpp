#pragma once

#include <string>

namespace pbx::docs {

/// docs/settings.md: every key and site option of the setting table with its
/// type, default, range, description and example. Lines end in "\n".
std::string SettingsMarkdown();

/// The man page's settings section (".SH SETTINGS" and what follows), which
/// stands between its marker comments in packaging/debian/pbxcollector.8.
std::string SettingsManSection();

/// packaging/example/pbxcollector.ini: every key commented out at its
/// default with its description, and two example sites that a start takes.
std::string ExampleSettingsFile();

}  // namespace pbx::docs
