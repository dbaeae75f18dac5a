#pragma once

#include <memory>
#include <string_view>

namespace pbx::platform {

/// Where the person who typed the command reads its answer: the terminal, or
/// whatever standard output was redirected to. Used only by the switches that
/// print a text and end; everything else reports through the event log.
class Terminal {
 public:
  virtual ~Terminal() = default;
  /// Writes `text` (UTF-8, lines ended by '\n') to standard output. On Windows
  /// a program without a console of its own attaches to its parent's console
  /// first, so the text appears where the command was typed. False when the
  /// text could not be written whole (no output at all, a closed pipe, a full
  /// disk). Never throws.
  virtual bool Print(std::string_view text) noexcept = 0;
};

/// The terminal of this process.
std::unique_ptr<Terminal> MakeTerminal();

}  // namespace pbx::platform
