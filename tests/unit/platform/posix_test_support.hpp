#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/owned_fd.hpp"
#include "platform/service_control.hpp"

namespace pbx::testing {

/// Sets (or, with nullopt, removes) one environment variable and puts the old
/// value back when it goes.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::string name, std::optional<std::string> value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

/// Both ends of a pipe, or of a record-keeping socket pair where each write
/// arrives as one record.
struct Channel {
  platform::posix::OwnedFd reader;
  platform::posix::OwnedFd writer;
};
Channel MakePipe();
Channel MakeRecordChannel();
/// Shrinks the pipe `pipe` to the smallest size the system allows and fills
/// it with '#', so that the next write to it blocks until its reader reads;
/// the number of bytes written.
std::size_t FillPipe(const Channel& pipe);

/// Everything that arrives on `fd` within `wait` of each read (one record for
/// a record channel); "" when nothing does.
std::string ReadAvailable(int fd, std::chrono::milliseconds wait = std::chrono::milliseconds(0));
/// The next record on `fd`, waiting at most `wait`; nullopt when none came.
std::optional<std::string> ReadRecord(int fd, std::chrono::milliseconds wait);

/// A datagram socket bound in `folder`, standing for systemd's notification
/// socket.
class NotifyListener {
 public:
  explicit NotifyListener(const std::filesystem::path& folder);
  /// The socket's path, the value for NOTIFY_SOCKET.
  const std::string& Path() const { return path_; }
  /// The messages that arrived within `wait` of each other, in order.
  std::vector<std::string> messages(
      std::chrono::milliseconds wait = std::chrono::milliseconds(200));

 private:
  std::string path_;
  platform::posix::OwnedFd fd_;
};

/// Service events that record each call: "start", "stop", "unload <reason>", "reload".
class RecordingServiceEvents final : public platform::ServiceEvents {
 public:
  enum class StartAnswer { kReady, kFailed, kThrows };
  explicit RecordingServiceEvents(StartAnswer answer = StartAnswer::kReady) : answer_(answer) {}

  bool OnStart() override;
  void OnStop() override { calls.emplace_back("stop"); }
  void OnStopRequest(platform::StopReason reason) override {
    calls.push_back("unload " + std::to_string(static_cast<std::int16_t>(reason)));
  }
  void OnReloadRequest() override { calls.emplace_back("reload"); }
  /// Not asked on this platform: the process's own exit tells systemd.
  int ExitStatus() const override { return 0; }

  std::vector<std::string> calls;

 private:
  StartAnswer answer_;
};

}  // namespace pbx::testing
