#pragma once

#include <string>

namespace pbx {

struct ConfigReport;

/// `report` as a person reads it at a terminal: the settings with their values
/// and where each came from, the site table, every line the start refuses,
/// skips or may read otherwise than meant, and the outcome. Lines end in "\n".
/// Throws only std::bad_alloc.
std::string ConfigReportText(const ConfigReport& report);

}  // namespace pbx
