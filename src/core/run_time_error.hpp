#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pbx {

/// A run-time error: a number and a description. Every failure that a handler's
/// trap reports is one of these; the description is what reaches the event log.
class RunTimeError : public std::runtime_error {
 public:
  /// The number of every error the system raises itself.
  static constexpr std::int32_t kSystemError = 512;
  static constexpr std::int32_t kOverflow = 6;
  static constexpr std::int32_t kSubscriptOutOfRange = 9;
  static constexpr std::int32_t kTypeMismatch = 13;
  static constexpr std::int32_t kInvalidProperty = 380;

  RunTimeError(std::int32_t number, std::string description)
      : std::runtime_error(std::move(description)), number_(number) {}

  std::int32_t Number() const noexcept { return number_; }
  std::string_view Description() const noexcept { return what(); }

 private:
  std::int32_t number_;
};

/// Error 512 with the system's own text.
RunTimeError SystemError(std::string description);
/// "Overflow", for a number that does not fit its width.
RunTimeError OverflowError();
/// "Type mismatch", for a text that must denote a number and does not.
RunTimeError TypeMismatchError();
/// "Subscript out of range", for an index outside a table's bounds.
RunTimeError SubscriptOutOfRangeError();
/// An operating-system failure: "<operation> <target>: <system text>", with the
/// system's own error code as the number.
RunTimeError OsError(std::string_view operation, std::string_view target, int code,
                     std::string_view systemText);

}  // namespace pbx
