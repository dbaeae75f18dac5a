/*
 * Turns a call log into indented lines, unprintable bytes escaped, for failure messages.
 */
#include "call_log.hpp"

#include "check.hpp"

namespace pbx::fuzz {

std::string Joined(const CallLog& log) {
  std::string text;
  for (const std::string& call : log) {
    text += "  " + Printable(call) + "\n";
  }
  return text;
}

}  // namespace pbx::fuzz
