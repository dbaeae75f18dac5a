/*
 * Implements the helpers with which the platform tests set up and watch pipes, sockets,
 * environment variables and service events. Reading rests on ReadRecord, which waits for one read;
 * ReadAvailable and NotifyListener::messages repeat it until it gives nothing, so their `wait`
 * applies to each read and not to the whole. A pipe or socket that cannot be set up is reported as
 * a std::runtime_error.
 */
#include "posix_test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace pbx::testing {

using platform::posix::OwnedFd;

ScopedEnvironment::ScopedEnvironment(std::string name, std::optional<std::string> value)
    : name_(std::move(name)) {
  // The old value is copied before setenv or unsetenv can make getenv's pointer stale. An unset
  // variable leaves old_ without a value, which the destructor answers with unsetenv; one set to
  // "" is put back as "".
  if (const char* old = std::getenv(name_.c_str()))
    old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnvironment::~ScopedEnvironment() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

Channel MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe2 failed");
  return {OwnedFd(fds[0]), OwnedFd(fds[1])};
}

std::size_t FillPipe(const Channel& pipe) {
  const int fd = pipe.writer.Get();
  ::fcntl(fd, F_SETPIPE_SZ, 4096);
  // The flags are kept so that the pipe has its own mode again at the end. While it is filled it
  // must not block, or the write to the full pipe would hang the test.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const std::string block(512, '#');
  std::size_t filled = 0;
  // With a capacity of 4096 bytes, eight blocks of 512 fit and the ninth write returns -1, which
  // ends the loop. The limit on turns ends it at 2 MiB if the pipe stays larger.
  for (int i = 0; i < 4096; ++i) {
    const ssize_t put = ::write(fd, block.data(), block.size());
    if (put <= 0)
      break;
    filled += static_cast<std::size_t>(put);
  }
  ::fcntl(fd, F_SETFL, flags);
  return filled;
}

Channel MakeRecordChannel() {
  int fds[2];
  // SOCK_SEQPACKET keeps the bounds of each write, so one read gives one record; a stream socket
  // could join several.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::runtime_error("socketpair failed");
  }
  return {OwnedFd(fds[0]), OwnedFd(fds[1])};
}

std::optional<std::string> ReadRecord(int fd, std::chrono::milliseconds wait) {
  pollfd ready{fd, POLLIN, 0};
  // A timeout gives 0 and an error -1; both count as no record.
  if (::poll(&ready, 1, static_cast<int>(wait.count())) != 1)
    return std::nullopt;
  char buffer[65536];
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  // 0 is the end of the file, or an empty record, and also gives nullopt; ReadAvailable therefore
  // stops at a closed writer.
  if (got <= 0)
    return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(got));
}

std::string ReadAvailable(int fd, std::chrono::milliseconds wait) {
  std::string all;
  // The limit ends the reading even when a writer never stops.
  for (int reads = 0; reads < 1000; ++reads) {
    const auto part = ReadRecord(fd, wait);
    if (!part)
      break;
    all += *part;
  }
  return all;
}

NotifyListener::NotifyListener(const std::filesystem::path& folder)
    : path_((folder / "notify").string()), fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the closing zero, hence >= : where it has 108 bytes, as on Linux, a
  // path may have at most 107.
  if (!fd_.Valid() || path_.size() >= sizeof address.sun_path) {
    throw std::runtime_error("cannot make the notification socket");
  }
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  if (::bind(fd_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot bind " + path_);
  }
}

std::vector<std::string> NotifyListener::messages(std::chrono::milliseconds wait) {
  std::vector<std::string> messages;
  for (int count = 0; count < 100; ++count) {
    auto message = ReadRecord(fd_.Get(), wait);
    if (!message)
      break;
    messages.push_back(std::move(*message));
  }
  return messages;
}

bool RecordingServiceEvents::OnStart() {
  // Recorded before the answer is looked at, so "start" is in the list even when the call throws.
  calls.emplace_back("start");
  if (answer_ == StartAnswer::kThrows)
    throw std::runtime_error("start failed inside");
  return answer_ == StartAnswer::kReady;
}

}  // namespace pbx::testing
