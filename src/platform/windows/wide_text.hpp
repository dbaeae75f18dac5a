#pragma once

#include <string>
#include <string_view>

namespace pbx::platform::windows {

/// UTF-8 text as the UTF-16 text Windows' W calls take. Invalid UTF-8 becomes
/// U+FFFD; nothing throws but std::bad_alloc.
std::wstring Widen(std::string_view text);

/// UTF-16 text from Windows as UTF-8. An unpaired surrogate becomes U+FFFD;
/// nothing throws but std::bad_alloc.
std::string Narrow(std::wstring_view text);

}  // namespace pbx::platform::windows
