#pragma once

#include <string>

#include "gather/gather_ledger.hpp"

namespace pbx::gather {

/// The state file's name in the gathered folder.
inline constexpr const char* kStateFileName = "gather.state";

/// The state kept in `path`: one "<instance>/<base> <end or -> <gap told: 0|1>"
/// line per open file. An absent file gives none; so does one that is not
/// such lines (it is left where it is for the operator, and `problem` says
/// why): the files on disk still say which bytes are present, but an end it
/// held is not asked for again, so its file stays .ip. Throws only
/// std::bad_alloc.
GatherState ReadGatherState(const std::string& path, std::string& problem);

/// Replaces `path` with `state` so that a crash leaves the old or the new
/// file whole. Throws RunTimeError with the system's text.
void SaveGatherState(const std::string& path, const GatherState& state);

}  // namespace pbx::gather
