#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace pbx::testing {

/// Where a program's standard streams go other than to the usual files.
struct StandardStreams {
  /// When not -1, the program's standard error instead of the file (the caller
  /// keeps its own copy and closes it).
  int stderrFd = -1;
  /// Starts the program with descriptors 0, 1 and 2 closed.
  bool closed = false;
};

/// A program started for a test, its standard output and error going to files
/// unless `streams` says otherwise.
/// The destructor kills it (SIGKILL) if it is still running and reaps it.
class ChildProcess {
 public:
  /// Starts `program` with `args` in `workingFolder`; `extraEnv` entries
  /// ("NAME=value") are added to this process's environment. Throws
  /// std::runtime_error when the program cannot be started.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::filesystem::path& workingFolder,
               const std::vector<std::string>& extraEnv = {}, StandardStreams streams = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int signal) const;
  /// The exit status once the program ended within `limit`; nullopt if it is
  /// still running then. A program ended by a signal gives 128 + the signal.
  std::optional<int> WaitForExit(std::chrono::milliseconds limit);
  bool Running();

  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path stdoutPath_;
  std::filesystem::path stderrPath_;
};

/// Sleeps for 20 ms.
void SleepBriefly();

/// Polls `condition` every 20 ms until it holds or `limit` passes.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    SleepBriefly();
  }
  return true;
}

}  // namespace pbx::testing
