#pragma once

#include <unistd.h>

#include <utility>

namespace pbx::platform::posix {

/// A file descriptor this object owns and closes.
class OwnedFd {
 public:
  OwnedFd() = default;
  /// Takes `fd` (may be -1: holds nothing).
  explicit OwnedFd(int fd) noexcept : fd_(fd) {}
  ~OwnedFd() { Reset(); }
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  /// The descriptor, or -1.
  int Get() const noexcept { return fd_; }
  bool Valid() const noexcept { return fd_ >= 0; }
  /// Gives the descriptor up unclosed, to a caller who owns it from then on;
  /// holds nothing afterwards. Returns -1 when it held nothing.
  int Release() noexcept { return std::exchange(fd_, -1); }
  /// Closes the descriptor, if any; a failing close is ignored.
  void Reset() noexcept {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

/// Writes all of `data` to `fd`, as one write(2) unless the system takes less at
/// once; retries after a signal. False when the descriptor refuses it.
bool WriteAll(int fd, const char* data, std::size_t size) noexcept;

}  // namespace pbx::platform::posix
