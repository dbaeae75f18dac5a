/*
 * Shows the label and the message boxes as lines of text on a descriptor. Each line becomes a
 * write job that Print queues for the background writer, whose thread runs it and leaves the error
 * code of a failed write in lastError_. SetInfo stops at queueing, while PrintAndCheck also waits
 * briefly and turns a refusal into an exception.
 */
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

// The text as the terminal shows it: a CR LF pair is one line break.
std::string TerminalLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only the CR is skipped and the LF follows on the next turn: "a\r\nb" becomes "a\nb\n". A CR
    // on its own is kept.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
      continue;
    line += text[i];
  }
  line += '\n';
  return line;
}

BackgroundWriter::Write PrintLine(int fd, std::shared_ptr<std::atomic<int>> lastError,
                                  std::string line) {
  // The job owns its line and a share of the error code, since it may run after the caller, or
  // even the object, is gone.
  return [fd, lastError = std::move(lastError), line = std::move(line)] {
    if (WriteAll(fd, line.data(), line.size()))
      return true;
    lastError->store(errno);
    return false;
  };
}

}  // namespace

std::string DroppedLinesText(std::uint64_t dropped) {
  return std::to_string(dropped) + (dropped == 1 ? " line was" : " lines were") +
         " dropped because standard output was not being read.";
}

// The lambda copies lastError_, so that member must stay declared before writer_.
TerminalUserInterface::TerminalUserInterface(int fd)
    : fd_(fd), writer_([fd, lastError = lastError_](std::uint64_t dropped) {
        return PrintLine(fd, lastError, TerminalLine(DroppedLinesText(dropped)));
      }) {}

void TerminalUserInterface::SetInfo(std::string_view text) noexcept {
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
  // Throws before shown_ is set, so after a refusal the window counts as not shown and a later
  // call tries again.
  PrintAndCheck(info_);
  shown_ = true;
}

void TerminalUserInterface::Close() noexcept {
  shown_ = false;
}

void TerminalUserInterface::ShowMessageBox(std::string_view text, int) {
  PrintAndCheck(text);
}

void TerminalUserInterface::Print(std::string_view text) noexcept {
  try {
    std::string line = TerminalLine(text);
    // Taken before the line is moved away.
    const std::size_t bytes = line.size();
    writer_.Push(PrintLine(fd_, lastError_, std::move(line)), bytes);
  } catch (...) {
    // Out of memory: the line is lost.
  }
}

void TerminalUserInterface::PrintAndCheck(std::string_view text) {
  Print(text);
  // A wait that runs out is no refusal, so a slow terminal passes here.
  if (writer_.WaitForLatest(kShowWait) != BackgroundWriter::Outcome::kRefused)
    return;
  const int code = lastError_->load();
  throw OsError("write", "standard output", code, std::strerror(code));
}

}  // namespace posix

std::unique_ptr<UserInterface> MakeUserInterface(asio::io_context&) {
  return std::make_unique<posix::TerminalUserInterface>(STDOUT_FILENO);
}

}  // namespace pbx::platform
