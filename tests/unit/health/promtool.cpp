/*
 * Runs the external promtool on a metrics text and turns its exit status and output into a test
 * result. The text goes into a temporary file, promtool is looked up on PATH and started with that
 * file as standard input, and its output is collected in a second file beside it. The wait is
 * bounded, so a hanging promtool cannot hang the tests.
 */
#include "promtool.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "support/temp_folder.hpp"

extern char** environ;

namespace pbx::testing {
namespace {

std::optional<std::filesystem::path> OnPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path)
    return std::nullopt;
  std::string_view rest(path);
  while (!rest.empty()) {
    // Without a further colon the position is npos, and substr then takes the whole rest as the
    // last folder.
    const auto colon = rest.find(':');
    const std::filesystem::path candidate =
        std::filesystem::path(std::string(rest.substr(0, colon))) / std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos)
      break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<PromtoolVerdict> CheckMetrics(const std::filesystem::path& file) {
  const auto promtool = OnPath("promtool");
  if (!promtool)
    return std::nullopt;
  const std::filesystem::path output = file.string() + ".promtool";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, file.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The actions run in the order they were added, so standard error joins the output file only
  // because that file is already open as descriptor 1.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string program = promtool->string();
  std::string check = "check";
  std::string metrics = "metrics";
  // The argument array needs writable pointers, so the strings are named variables that live until
  // the spawn has returned.
  std::vector<char*> argv{program.data(), check.data(), metrics.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  PromtoolVerdict verdict;
  // The status is still -1 here, so a promtool that could not be started never counts as accepting
  // the text.
  if (spawned != 0)
    return verdict;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  // With WNOHANG the call returns 0 while the child still runs, which leaves room to check the
  // deadline between short sleeps.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      verdict.output = "promtool outlived its bound";
      return verdict;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // An end by a signal has no exit code and is told as -1, which is not acceptance either.
  verdict.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(output);
  std::stringstream text;
  text << in.rdbuf();
  verdict.output = text.str();
  return verdict;
}

::testing::AssertionResult PromtoolAccepts(std::string_view text) {
  TempFolder folder;
  const std::filesystem::path path = folder.Path() / "pbxcollector.prom";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // promtool opens the file.
  std::ofstream(path, std::ios::binary) << text;
  const auto verdict = CheckMetrics(path);
  if (!verdict) {
    return ::testing::AssertionFailure()
           << "promtool is not on PATH (Debian package prometheus, scripts/install-deps)";
  }
  if (verdict->status != 0)
    return ::testing::AssertionFailure() << "promtool: " << verdict->output;
  return ::testing::AssertionSuccess();
}

}  // namespace pbx::testing
