#pragma once

#include <string>
#include <string_view>

namespace pbx {

/// `text` with A to Z lower-cased; every other byte unchanged.
std::string LowerAscii(std::string_view text);

/// `text` without the spaces (U+0020 only) at its ends.
std::string_view TrimSpaces(std::string_view text);

}  // namespace pbx
