/*
 * Finds where the program name ends and returns a view of what follows; the view points into the
 * caller's text, which must outlive it.
 */
#include "platform/windows/command_line_tail.hpp"

namespace pbx::platform::windows {

std::wstring_view CommandLineTail(std::wstring_view commandLine) {
  std::size_t end = 0;
  if (!commandLine.empty() && commandLine.front() == L'"') {
    const std::size_t close = commandLine.find(L'"', 1);
    end = close == std::wstring_view::npos ? commandLine.size() : close + 1;
  } else {
    end = commandLine.find_first_of(L" \t");
    if (end == std::wstring_view::npos)
      end = commandLine.size();
  }
  std::wstring_view tail = commandLine.substr(end);
  // One blank only: `a.exe  x` gives ` x`.
  if (!tail.empty() && (tail.front() == L' ' || tail.front() == L'\t'))
    tail.remove_prefix(1);
  return tail;
}

}  // namespace pbx::platform::windows
