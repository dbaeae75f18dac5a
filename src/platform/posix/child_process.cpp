/*
 * Starts a program with posix_spawn and polls for its end until a steady-clock deadline. Signal
 * state and standard input are prepared in the spawn objects first, so no code of this process
 * runs in the child. An ended child is reaped by the poll, and one that outlives the bound is
 * killed and then reaped. Start failures, signals and timeouts all become -1, which no exit status
 * can equal.
 */
#include "platform/posix/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

extern char** environ;

namespace pbx::platform::posix {
namespace {

// posix_spawn's attribute and file-action objects, released on every path.
struct SpawnSetup {
  SpawnSetup() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
};

// The child starts with an empty signal mask and default dispositions, whatever
// the loop's signal handling did to this process.
bool PrepareChild(SpawnSetup& setup) {
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The two sets take effect only because the flags name them. The last call opens /dev/null as
  // the child's descriptor 0.
  return posix_spawnattr_setsigmask(&setup.attributes, &none) == 0 &&
         posix_spawnattr_setsigdefault(&setup.attributes, &all) == 0 &&
         posix_spawnattr_setflags(&setup.attributes,
                                  POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0 &&
         posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) ==
             0;
}

// Reaps `child` without blocking: true with `status` set once it has ended.
bool Reaped(pid_t child, int& status, bool& failed) {
  pid_t result;
  do {
    result = ::waitpid(child, &status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  // A failed wait also returns true, or the caller would poll until its deadline; `failed` then
  // says that `status` means nothing.
  if (result < 0)
    failed = true;
  return result != 0;
}

// The wait after the kill blocks until the child is gone and takes its status, so that no zombie
// stays behind.
void KillAndReap(pid_t child) {
  ::kill(child, SIGKILL);
  int status;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

int RunAndWait(const std::string& program, std::span<const std::string> arguments,
               std::chrono::milliseconds bound) noexcept {
  try {
    std::vector<char*> argv;
    // The pointers borrow from `program` and `arguments`, which must stay unchanged until
    // posix_spawn returns; the casts only fit its signature.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    SpawnSetup setup;
    if (!PrepareChild(setup))
      return -1;
    pid_t child = 0;
    if (posix_spawn(&child, program.c_str(), &setup.actions, &setup.attributes, argv.data(),
                    environ) != 0) {
      return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    auto pause = std::chrono::milliseconds(1);
    int status = 0;
    bool failed = false;
    // The child is looked at before the clock, so one that has just ended still gives its status
    // when the bound has passed.
    while (!Reaped(child, status, failed)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        KillAndReap(child);
        return -1;
      }
      std::this_thread::sleep_for(pause);
      // The pauses run 1, 2, 4, 8, 16, 32 and then 50 ms: a quick child is noticed soon, a slow
      // one costs few wake-ups.
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    if (failed || !WIFEXITED(status))
      return -1;
    return WEXITSTATUS(status);
  } catch (...) {
    return -1;
  }
}

}  // namespace pbx::platform::posix
