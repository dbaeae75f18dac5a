/*
 * Runs real shell commands through RunAndWait and checks the status it gives back, along with what
 * the child inherits: its arguments, its standard input and its signal mask.
 */
#include "platform/posix/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

namespace pbx::platform::posix {
namespace {

using std::chrono::milliseconds;

struct RunCase {
  const char* what;
  std::string program;
  std::vector<std::string> arguments;
  int expected;
};

TEST(RunAndWait, GivesTheExitStatusOrMinusOne) {
  // After -c and the script, the shell takes the next argument as $0, so "sh" fills that place and
  // "a b;c" arrives as $1.
  const std::vector<RunCase> cases = {
      {"exit status passes through", "/bin/sh", {"-c", "exit 7"}, 7},
      {"arguments arrive as they are, no shell between",
       "/bin/sh",
       {"-c", "test \"$1\" = 'a b;c'", "sh", "a b;c"},
       0},
      {"no such program", "/nonexistent/systemctl", {}, -1},
      {"ended by a signal", "/bin/sh", {"-c", "kill -KILL $$"}, -1},
      {"input is empty", "/bin/sh", {"-c", "test \"$(readlink /proc/self/fd/0)\" = /dev/null"}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunAndWait(c.program, c.arguments, milliseconds(10000)), c.expected) << c.what;
  }
}

TEST(RunAndWait, TheChildStartsWithNoSignalBlocked) {
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &old), 0);
  // Were SIGUSR1 still blocked in the child, the shell would survive and exit 0.
  const int status = RunAndWait("/bin/sh", std::vector<std::string>{"-c", "kill -USR1 $$; exit 0"},
                                milliseconds(10000));
  // The mask is put back before the check, so later tests on this thread do not inherit the
  // blocked signal.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(status, -1);
}

}  // namespace
}  // namespace pbx::platform::posix
