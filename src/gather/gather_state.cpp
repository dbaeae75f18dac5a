/*
 * Turns the gatherer's record of open files into lines of text and back again. Reading takes a
 * size-limited file apart line by line and gives up the whole result at the first malformed line,
 * while a missing file is simply an empty state. Saving writes a comment line and then one line
 * per entry, in the form the reader accepts, so the two must change together.
 */
#include "gather/gather_state.hpp"

#include <charconv>
#include <string_view>

#include "core/text.hpp"
#include "platform/bounded_file.hpp"
#include "platform/plain_files.hpp"

namespace pbx::gather {
namespace {

constexpr std::string_view kHeader =
    "# pbxcollector gathering state: <instance>/<file> <end bytes or -> <gap reported 0|1>";
constexpr std::uint64_t kStateLimit = std::uint64_t{64} << 20;

// Splits at the first and the last space: "a/b 120 1" gives the key a/b, the end 120 and the flag
// 1. A line with one space is refused, since both searches find it. `state` is touched last, so a
// refused line adds nothing; a repeated key keeps its later line.
bool ParseLine(std::string_view line, GatherState& state) {
  const auto first = line.find(' ');
  const auto second = line.rfind(' ');
  if (first == std::string_view::npos || first == 0 || second == first)
    return false;
  const std::string_view key = line.substr(0, first);
  const std::string_view end = line.substr(first + 1, second - first - 1);
  const std::string_view told = line.substr(second + 1);
  OpenFileState open;
  if (end != "-") {
    std::uint64_t bytes = 0;
    const auto [at, error] = std::from_chars(end.data(), end.data() + end.size(), bytes);
    if (error != std::errc{} || at != end.data() + end.size())
      return false;
    open.end = bytes;
  }
  if (told != "0" && told != "1")
    return false;
  open.gapReported = told == "1";
  state[std::string(key)] = open;
  return true;
}

}  // namespace

GatherState ReadGatherState(const std::string& path, std::string& problem) {
  GatherState state;
  const platform::BoundedFile read = platform::ReadBoundedFile(path, kStateLimit);
  if (read.outcome == platform::BoundedFile::Outcome::kMissing)
    return state;
  if (read.Refused()) {
    problem = platform::BoundedFileText("Gathering state file", path, read, kStateLimit);
    return state;
  }
  std::string_view text = read.bytes;
  // Skipped lines are counted too, so `number` is the line an editor shows.
  for (int number = 1; !text.empty(); ++number) {
    const std::string_view line = TakeLine(text);
    if (line.empty() || line.front() == '#')
      continue;
    if (!ParseLine(line, state)) {
      problem = "Gathering state file " + path + " line " + std::to_string(number) +
                " is not '<instance>/<file> <end> <0|1>'";
      return {};
    }
  }
  return state;
}

void SaveGatherState(const std::string& path, const GatherState& state) {
  std::string text(kHeader);
  text += '\n';
  for (const auto& [key, open] : state) {
    text += key;
    text += ' ';
    text += open.end ? std::to_string(*open.end) : std::string("-");
    text += open.gapReported ? " 1\n" : " 0\n";
  }
  platform::ReplaceFileDurably(path, text);
}

}  // namespace pbx::gather
