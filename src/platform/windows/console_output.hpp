#pragma once

#include <windows.h>

#include <string_view>

namespace pbx::platform::windows {

/// Whether this program file is of the console subsystem: the twin
/// pbxcollector.com, which Windows starts with a console of its own (its
/// prompt's), rather than the GUI-subsystem pbxcollector.exe. Never throws.
bool IsConsoleProgram() noexcept;

/// The standard handle `which` (STD_OUTPUT_HANDLE, STD_ERROR_HANDLE) when the
/// process has one (a console, or a file or pipe it was given); nullptr when it
/// has none, as a GUI program started from Explorer or a shortcut. Never throws.
HANDLE StandardHandle(DWORD which) noexcept;

/// Writes `text` (UTF-8, lines ended by '\n') whole to `out`, each line end as
/// CR LF: to a console as UTF-16 (shown right whatever its code page), to a
/// file or pipe as the UTF-8 bytes. False when it could not be written whole.
/// Never throws.
bool WriteText(HANDLE out, std::string_view text) noexcept;

/// Shows `text` in a modal box with an OK button, the program's title and
/// `style` (MB_ICONINFORMATION, MB_ICONEXCLAMATION ...). False when the box
/// could not be shown. Never throws.
bool ShowBox(std::string_view text, UINT style) noexcept;

/// Tells a person who started the program by hand why it cannot do what was
/// asked (`reason`) and what to do instead (`advice`): on standard error when
/// the process has one, else (a double-click, a shortcut) in a message box.
/// Never throws.
void TellPerson(std::string_view reason, std::string_view advice) noexcept;

}  // namespace pbx::platform::windows
