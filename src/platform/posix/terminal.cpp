#include "platform/terminal.hpp"

#include <unistd.h>

#include <cerrno>

namespace pbx::platform {
namespace {

class PosixTerminal final : public Terminal {
 public:
  bool Print(std::string_view text) noexcept override {
    // Standard output is written as it is given: a short write (a pipe, a
    // signal) goes on with the rest, a failed one ends the text.
    while (!text.empty()) {
      const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
      if (written < 0) {
        if (errno == EINTR)
          continue;
        return false;
      }
      text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
  }
};

}  // namespace

std::unique_ptr<Terminal> MakeTerminal() {
  return std::make_unique<PosixTerminal>();
}

}  // namespace pbx::platform
