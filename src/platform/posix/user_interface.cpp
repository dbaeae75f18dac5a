#include "platform/posix/user_interface.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/run_time_error.hpp"
#include "platform/posix/owned_fd.hpp"

namespace pbx::platform {
namespace posix {
namespace {

[[noreturn]] void ThrowTerminalRefused() {
  const int code = errno;
  throw OsError("write", "standard output", code, std::strerror(code));
}

}  // namespace

void TerminalUserInterface::SetInfo(std::string_view text) {
  try {
    if (shown_ && text != info_)
      Print(text);
    info_ = text;
  } catch (...) {
    // Out of memory: the label keeps its old text.
  }
}

void TerminalUserInterface::ShowInteractiveWindow(ServiceEvents&) {
  if (shown_)
    return;
  if (!Print(info_))
    ThrowTerminalRefused();
  shown_ = true;
}

void TerminalUserInterface::Close() {
  shown_ = false;
}

void TerminalUserInterface::ShowMessageBox(std::string_view text, int) {
  if (!Print(text))
    ThrowTerminalRefused();
}

bool TerminalUserInterface::Print(std::string_view text) noexcept {
  try {
    std::string line;
    line.reserve(text.size() + 1);
    for (std::size_t i = 0; i < text.size(); ++i) {
      // A CR LF pair is one line break on the terminal.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
        continue;
      line += text[i];
    }
    line += '\n';
    return WriteAll(fd_, line.data(), line.size());
  } catch (...) {
    return false;
  }
}

}  // namespace posix

std::unique_ptr<UserInterface> MakeUserInterface(asio::io_context&) {
  return std::make_unique<posix::TerminalUserInterface>(STDOUT_FILENO);
}

}  // namespace pbx::platform
