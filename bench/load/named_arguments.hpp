#pragma once

#include <map>
#include <string>

namespace pbx::load {

/// The "--name value" pairs of a command line, by name without the dashes.
/// Calls `usage` (which does not return) for an argument that is no such pair.
template <typename Usage>
std::map<std::string, std::string> NamedArguments(int argc, char** argv, Usage usage) {
  std::map<std::string, std::string> given;
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    if (!name.starts_with("--") || i + 1 >= argc)
      usage("bad argument " + name);
    given[name.substr(2)] = argv[i + 1];
  }
  return given;
}

}  // namespace pbx::load
