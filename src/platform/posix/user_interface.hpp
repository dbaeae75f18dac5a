#pragma once

#include <string>
#include <string_view>

#include "platform/user_interface.hpp"

namespace pbx::platform::posix {

/// The label's text when the window opens.
inline constexpr std::string_view kInteractiveNotice =
    "Morvanti IP Service running in interactive mode. Use this mode only for debugging purpose.";

/// The terminal standing for the interactive window and the message boxes. The
/// window's close and the session's end reach the service as signals (see the
/// service control), so nothing here listens for input.
class TerminalUserInterface final : public UserInterface {
 public:
  /// Prints to `fd` (not owned, must outlive this object).
  explicit TerminalUserInterface(int fd) : fd_(fd) {}

  /// Keeps `text` as the label's; while the window is shown, prints it when it
  /// differs from what the label showed. Never throws.
  void SetInfo(std::string_view text) override;
  /// Prints the label's current text and from then on every change of it.
  /// Throws RunTimeError when the terminal refuses the text.
  void ShowInteractiveWindow(ServiceEvents& events) override;
  /// Stops printing the label. Never throws.
  void Close() override;
  /// Prints `text` on a line of its own; the terminal needs no OK, so it returns
  /// at once. `style` is not shown. Throws RunTimeError when the terminal refuses
  /// the text.
  void ShowMessageBox(std::string_view text, int style) override;

 private:
  bool Print(std::string_view text) noexcept;

  int fd_;
  std::string info_{kInteractiveNotice};
  bool shown_ = false;
};

}  // namespace pbx::platform::posix
