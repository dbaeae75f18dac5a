#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace pbx::peers {

/// Command-line options of the form "--name value" or "--name" alone.
class Options {
 public:
  /// Reads argv[first..argc). Options named in `flags` take no value. Throws
  /// std::invalid_argument for a stray word or a missing value.
  Options(int argc, char** argv, int first, const std::set<std::string>& flags);

  /// Throws std::invalid_argument when `name` is missing and has no default.
  std::string Text(const std::string& name, const char* fallback = nullptr) const;
  std::int64_t Number(const std::string& name, std::int64_t fallback) const;
  std::int64_t Number(const std::string& name) const;
  double Decimal(const std::string& name, double fallback) const;
  bool Flag(const std::string& name) const;

  /// Throws std::invalid_argument naming any option that no call asked for.
  void RejectUnused() const;

 private:
  std::map<std::string, std::string> values_;
  mutable std::set<std::string> used_;
};

}  // namespace pbx::peers
