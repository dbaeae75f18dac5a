#pragma once

#include <string_view>

namespace pbx::platform::windows {

/// The argument text of a raw Windows command line: what follows the program
/// name, less the one space or tab that ends an unquoted name or follows a
/// quoted one. A quoted name runs to the next quote (or to the end); an unquoted
/// one to the first space or tab. Empty when nothing follows the name.
std::wstring_view CommandLineTail(std::wstring_view commandLine);

}  // namespace pbx::platform::windows
