/*
 * Starts a program with posix_spawn, follows it by its process id and reads back what it printed.
 * The constructor picks unused capture files in the working folder, builds the argument and
 * environment lists and redirects the streams. WaitForExit reaps the ended process and stores its
 * result in status_; from then on Signal and the destructor leave the process id alone.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/temp_folder.hpp"

extern char** environ;

namespace pbx::testing {

void SleepBriefly() {
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

namespace {

// `name`.txt in `folder`, or `name`-2.txt, -3.txt, ... when an earlier process
// started there holds it: two processes in one folder must not write into
// each other's captures.
std::filesystem::path CaptureFile(const std::filesystem::path& folder, const std::string& name) {
  std::filesystem::path path = folder / (name + ".txt");
  for (int n = 2; std::filesystem::exists(path); ++n)
    path = folder / (name + "-" + std::to_string(n) + ".txt");
  return path;
}

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& args,
                           const std::filesystem::path& workingFolder,
                           const std::vector<std::string>& extraEnv, StandardStreams streams)
    : stdoutPath_(CaptureFile(workingFolder, "stdout")),
      stderrPath_(CaptureFile(workingFolder, "stderr")) {
  // The strings are complete before pointers to them are taken: growing the vector later could
  // move them and leave argv dangling.
  std::vector<std::string> argvText{program.string()};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e)
    envText.emplace_back(*e);
  envText.insert(envText.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (auto& e : envText)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (streams.closed) {
    for (int fd = 0; fd <= 2; ++fd)
      posix_spawn_file_actions_addclose(&actions, fd);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    if (streams.stderrFd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, streams.stderrFd, 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, 2, stderrPath_.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
  }
  // Added last because the actions run in this order: with a relative workingFolder, the capture
  // paths must be opened before the folder changes.
  posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
  // The error number is the return value, not errno.
  const int rc =
      posix_spawn(&pid_, argvText[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    throw std::runtime_error("posix_spawn: " + std::string(std::strerror(rc)));
}

ChildProcess::~ChildProcess() {
  // Once reaped, the id may belong to another process, so it must not be signalled.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

void ChildProcess::Signal(int signal) const {
  if (!status_)
    ::kill(pid_, signal);
}

std::optional<int> ChildProcess::WaitForExit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The process is polled before the deadline is looked at, so a limit of 0 still makes one check.
  // A stored status is returned at once on later calls.
  while (!status_) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // An exit with 78 gives 78; an end by SIGKILL (9) gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline)
      break;
    SleepBriefly();
  }
  return status_;
}

bool ChildProcess::Running() {
  // This may reap the process and store its status, hence not const.
  return !WaitForExit(std::chrono::milliseconds(0));
}

std::string ChildProcess::Stdout() const {
  return ReadFile(stdoutPath_);
}
std::string ChildProcess::Stderr() const {
  return ReadFile(stderrPath_);
}

}  // namespace pbx::testing
