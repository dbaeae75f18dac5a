#include "pty_pair.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

namespace pbx::testing {

using namespace std::chrono_literals;

PtyPair::PtyPair(std::filesystem::path port, std::filesystem::path exchange)
    : port_(std::move(port)), exchange_(std::move(exchange)) {}

PtyPair::~PtyPair() {
  Unplug();
}

bool PtyPair::Plug() {
  std::error_code ignored;
  std::filesystem::remove(port_, ignored);
  std::filesystem::remove(exchange_, ignored);
  socat_ = std::make_unique<ChildProcess>(
      "/usr/bin/socat",
      std::vector<std::string>{"-d", "-d", "pty,raw,echo=0,link=" + port_.string(),
                               "pty,raw,echo=0,link=" + exchange_.string()},
      port_.parent_path());
  // socat says so once both ends are made and linked.
  if (!WaitUntil(
          [&] { return socat_->Stderr().find("starting data transfer loop") != std::string::npos; },
          5s))
    return false;
  exchangeFd_ = ::open(exchange_.c_str(), O_WRONLY | O_NOCTTY);
  return exchangeFd_ >= 0;
}

void PtyPair::Unplug() {
  if (exchangeFd_ >= 0) {
    ::close(exchangeFd_);
    exchangeFd_ = -1;
  }
  if (socat_) {
    socat_->Signal(SIGKILL);
    socat_->WaitForExit(5s);
    socat_.reset();
  }
}

void PtyPair::Write(std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t written = ::write(exchangeFd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR)
        continue;
      throw std::system_error(errno, std::system_category(), "write to " + exchange_.string());
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace pbx::testing
