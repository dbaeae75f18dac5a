/*
 * Splits the command line into a map of names and values once, in the constructor, and converts a
 * value only when a getter asks for it. Each getter also notes the name it was asked for, present
 * or not, and RejectUnused compares the map with those notes. It therefore has to run after the
 * last getter; called earlier, it would refuse options that are still to be read.
 */
#include "options.hpp"

#include <stdexcept>

namespace pbx::peers {

Options::Options(int argc, char** argv, int first, const std::set<std::string>& flags) {
  for (int i = first; i < argc; ++i) {
    const std::string word = argv[i];
    if (!word.starts_with("--"))
      throw std::invalid_argument("unexpected argument: " + word);
    const auto name = word.substr(2);
    if (flags.contains(name)) {
      // A whole string moved in rather than a literal assigned: GCC 12 at -O3
      // takes the literal's copy for an overlapping one (-Wrestrict).
      values_.insert_or_assign(name, std::string("1"));
      continue;
    }
    if (i + 1 >= argc)
      throw std::invalid_argument("missing value after " + word);
    // The next word is the value even if it starts with "--"; a repeated option keeps its last
    // value.
    values_[name] = argv[++i];
  }
}

std::string Options::Text(const std::string& name, const char* fallback) const {
  used_.insert(name);
  const auto it = values_.find(name);
  if (it != values_.end())
    return it->second;
  if (fallback == nullptr)
    throw std::invalid_argument("missing option --" + name);
  return fallback;
}

std::int64_t Options::Number(const std::string& name) const {
  // Text throws for a missing option, std::stoll for text that does not start with a number.
  return std::stoll(Text(name));
}

std::int64_t Options::Number(const std::string& name, std::int64_t fallback) const {
  used_.insert(name);
  return values_.contains(name) ? std::stoll(values_.at(name)) : fallback;
}

double Options::Decimal(const std::string& name, double fallback) const {
  used_.insert(name);
  return values_.contains(name) ? std::stod(values_.at(name)) : fallback;
}

bool Options::Flag(const std::string& name) const {
  used_.insert(name);
  return values_.contains(name);
}

void Options::RejectUnused() const {
  for (const auto& [name, value] : values_)
    if (!used_.contains(name))
      throw std::invalid_argument("unknown option --" + name);
}

}  // namespace pbx::peers
