#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/posix/background_writer.hpp"
#include "platform/user_interface.hpp"

namespace pbx::platform::posix {

/// The label's text when the window opens.
inline constexpr std::string_view kInteractiveNotice =
    "Morvanti IP Service running in interactive mode. Use this mode only for debugging purpose.";

/// How long showing the window or a message box waits for the terminal to take
/// the text: enough to learn that it refuses it, short enough that a terminal
/// held with Ctrl+S does not hold the start.
inline constexpr std::chrono::milliseconds kShowWait{200};

/// The terminal standing for the interactive window and the message boxes. The
/// window's close and the session's end reach the service as signals (see the
/// service control), so nothing here listens for input. Lines are printed by a
/// thread of its own through a bounded queue (BackgroundWriter), so a terminal
/// that is not being read never holds the caller; a line that does not fit is
/// dropped and counted in a line printed once the terminal takes text again.
class TerminalUserInterface final : public UserInterface {
 public:
  /// Prints to `fd` (not owned; must stay open while the process lives: the
  /// printing thread may outlive this object). Throws std::system_error when
  /// that thread cannot be started.
  explicit TerminalUserInterface(int fd);

  /// Keeps `text` as the label's; while the window is shown, queues it for
  /// printing when it differs from what the label showed. Returns at once;
  /// never throws.
  void SetInfo(std::string_view text) noexcept override;
  /// Prints the label's current text and from then on every change of it.
  /// Throws RunTimeError when the terminal refuses the text within kShowWait;
  /// a terminal that has not taken it by then is not an error.
  void ShowInteractiveWindow(ServiceEvents& events) override;
  /// Stops printing the label. Never throws.
  void Close() noexcept override;
  /// Prints `text` on a line of its own; the terminal needs no OK, so it returns
  /// once the terminal took it, or after kShowWait. `style` is not shown.
  /// Throws RunTimeError when the terminal refuses the text.
  void ShowMessageBox(std::string_view text, int style) override;

 private:
  void Print(std::string_view text) noexcept;
  void PrintAndCheck(std::string_view text);

  int fd_;
  std::string info_{kInteractiveNotice};
  bool shown_ = false;
  // The system's error code of the latest refused write, set by the writer's
  // thread.
  std::shared_ptr<std::atomic<int>> lastError_ = std::make_shared<std::atomic<int>>(0);
  BackgroundWriter writer_;
};

/// The line that reports `dropped` lines the terminal did not take in time.
std::string DroppedLinesText(std::uint64_t dropped);

}  // namespace pbx::platform::posix
