#pragma once

#include <memory>
#include <string_view>

#include "core/info_label.hpp"

namespace asio {
class io_context;
}

namespace pbx::platform {

class ServiceEvents;

/// Message-box styles: the icons the switches show.
inline constexpr int kIconInformation = 64;
inline constexpr int kIconExclamation = 48;

/// What a person sees: the interactive window with its label `infoLabel`, and the
/// message boxes of the install and remove switches. On Linux the terminal stands
/// for both; on Windows they are a real window and MessageBoxW.
class UserInterface : public InfoLabel {
 public:
  /// Makes the interactive window visible with its taskbar button and lets it
  /// paint once before the caller goes on. Closing the window later reaches
  /// `events` as an unload request kFromWindow, the session's end as
  /// kSessionEnding, both through the loop. Throws RunTimeError when the window cannot be shown.
  virtual void ShowInteractiveWindow(ServiceEvents& events) = 0;

  /// Takes the window down, if shown. Never throws.
  virtual void Close() noexcept = 0;

  /// A modal box with an OK button, the application's title and `style`
  /// (kIconInformation or kIconExclamation); returns once the user closed it.
  /// Throws RunTimeError when the box cannot be shown.
  virtual void ShowMessageBox(std::string_view text, int style) = 0;

  /// Tells the person who ran the program by hand why it refused what the
  /// command line asked (`reason`, as its error entry gives it) and what to do
  /// (`advice`), where the entry alone may reach nobody: on Windows on the
  /// console or standard error when there is one, else in a message box. Linux
  /// writes the entries to the terminal already and adds nothing. Never throws.
  virtual void TellRefusal(std::string_view /*reason*/, std::string_view /*advice*/) noexcept {}
};

/// The user interface of this platform, delivering its events through `io`.
std::unique_ptr<UserInterface> MakeUserInterface(asio::io_context& io);

}  // namespace pbx::platform
