#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/run_time_error.hpp"

namespace pbx {

/// A setting that the start refuses: the run-time error the start reports,
/// its number and text unchanged, together with what it names and the line
/// it stands on, so that a check of the settings file blames that line
/// without reading the text back. Whoever catches a RunTimeError catches this
/// too.
class SettingError : public RunTimeError {
 public:
  enum class Kind {
    kUnknownKey,        ///< a key the section does not know
    kInvalidValue,      ///< a value the key does not take (or keys that clash)
    kInvalidKey,        ///< a key that is no name the section takes (a login step number)
    kDuplicateAddress,  ///< a second site with the address of an earlier one
    kUnknownOption,     ///< a site option the service does not know
    kInvalidOption,     ///< a site option's malformed value, or one given twice
    kOptionsClash,      ///< site options that do not go together
    kMissingSection,    ///< a section the start needs, or a site names, is not there
    kNotAvailable,      ///< a section this build cannot carry out
  };

  /// `key` is the key as the file writes it; `subject` what the text names
  /// within it (a site option's comma part as written), or the key again.
  SettingError(Kind kind, std::string_view section, std::string_view key, std::string subject,
               std::string description, std::int32_t number = kSystemError)
      : RunTimeError(number, std::move(description)),
        kind_(kind),
        section_(section),
        key_(key),
        subject_(std::move(subject)) {}

  /// `failure` (its number and text) as a refusal of `key` of `section`.
  static SettingError Of(const RunTimeError& failure, std::string_view section,
                         std::string_view key, Kind kind = Kind::kInvalidValue) {
    return SettingError(kind, section, key, std::string(key), failure.what(), failure.Number());
  }

  /// The line of the settings file the refusal blames; 0 when none is to
  /// blame (a key's default, a missing file or section).
  std::int32_t Line() const noexcept { return line_; }
  SettingError& AtLine(std::int32_t line) noexcept {
    line_ = line;
    return *this;
  }

  Kind ErrorKind() const noexcept { return kind_; }
  const std::string& Section() const noexcept { return section_; }
  const std::string& Key() const noexcept { return key_; }
  const std::string& Subject() const noexcept { return subject_; }

 private:
  Kind kind_;
  std::string section_;
  std::string key_;
  std::string subject_;
  std::int32_t line_ = 0;
};

}  // namespace pbx
