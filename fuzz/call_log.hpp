#pragma once

#include <string>
#include <vector>

namespace pbx::fuzz {

/// The calls a step made on its reader and its sockets, one line each, in the
/// order made: two runs of a step agree when their logs are equal.
using CallLog = std::vector<std::string>;

/// The log as one text, a call a line, for messages.
std::string Joined(const CallLog& log);

}  // namespace pbx::fuzz
