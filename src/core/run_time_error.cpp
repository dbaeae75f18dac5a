/*
 * Builds the errors thrown elsewhere, pairing each kind with its fixed number and wording, while
 * OsError takes its number from the operating system.
 */
#include "core/run_time_error.hpp"

namespace pbx {

RunTimeError SystemError(std::string description) {
  return RunTimeError(RunTimeError::kSystemError, std::move(description));
}

RunTimeError OverflowError() {
  return RunTimeError(RunTimeError::kOverflow, "Overflow");
}

RunTimeError TypeMismatchError() {
  return RunTimeError(RunTimeError::kTypeMismatch, "Type mismatch");
}

RunTimeError SubscriptOutOfRangeError() {
  return RunTimeError(RunTimeError::kSubscriptOutOfRange, "Subscript out of range");
}

RunTimeError OsError(std::string_view operation, std::string_view target, int code,
                     std::string_view systemText) {
  std::string text;
  // The 3 extra bytes are the space and the ": " between the parts, so the appends fit without
  // another allocation.
  text.reserve(operation.size() + target.size() + systemText.size() + 3);
  text.append(operation).append(" ").append(target).append(": ").append(systemText);
  return RunTimeError(code, std::move(text));
}

}  // namespace pbx
