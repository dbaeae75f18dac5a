#include "pty_pair.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

namespace pbx::testing {

using namespace std::chrono_literals;

namespace {

// The system numbers pseudo-terminals and gives a number again once it is
// free: a collector's hold on one test's port, a moment after its cable is
// pulled, would fall on another test's new pair. So the tests with a pair
// take turns, across the processes ctest runs at once: the first pair of a
// process waits for the turn (bounded), which lasts until the process ends.
void WaitForPtyTurn() {
  static const int turn = [] {
    const int fd = ::open("/tmp/pbxcollector-tests-pty.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    const auto deadline = std::chrono::steady_clock::now() + 240s;
    while (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 &&
           std::chrono::steady_clock::now() < deadline) {
      ::usleep(50'000);
    }
    return fd;
  }();
  static_cast<void>(turn);
}

}  // namespace

PtyPair::PtyPair(std::filesystem::path port, std::filesystem::path exchange)
    : port_(std::move(port)), exchange_(std::move(exchange)) {
  WaitForPtyTurn();
}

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
