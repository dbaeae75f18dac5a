/*
 * Ends a fuzz run by printing the broken property and aborting, and makes raw bytes readable for
 * such messages.
 */
#include "check.hpp"

#include <cstdio>
#include <cstdlib>

namespace pbx::fuzz {

void Check(bool ok, std::string_view what) {
  if (!ok)
    Fail(what);
}

void Fail(std::string_view what) {
  std::fprintf(stderr, "property violated: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

std::string Printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // The backslash is escaped too, so a literal \x0a in the text cannot be mistaken for a line
    // feed.
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      out += c;
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  return out;
}

}  // namespace pbx::fuzz
