#include "platform/posix/application.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>

#include <memory>
#include <utility>

#include "platform/posix/program_path.hpp"
#include "platform/posix/standard_descriptors.hpp"

namespace pbx::platform {
namespace posix {

// Two constructors rather than a defaulted std::optional argument: moving a
// disengaged optional string is what GCC 12 under -fsanitize=address at -O3
// takes for a read of uninitialised memory (-Wmaybe-uninitialized).
PosixApplication::PosixApplication(std::vector<std::string> arguments)
    : arguments_(std::move(arguments)) {}

PosixApplication::PosixApplication(std::vector<std::string> arguments, std::string folder)
    : arguments_(std::move(arguments)), folder_(std::move(folder)) {}

std::string PosixApplication::Folder() const {
  if (folder_)
    return *folder_;
  return FolderOf(ProgramPath());
}

std::string PosixApplication::RawCommandLine() const {
  std::string line;
  for (std::size_t i = 0; i < arguments_.size(); ++i) {
    if (i > 0)
      line += ' ';
    line += arguments_[i];
  }
  return line;
}

bool PosixApplication::AnotherInstanceRunning() {
  if (!settingsFile_)
    return !lock_.TryLock(Folder());
  struct stat found {};
  if (::stat(settingsFile_->c_str(), &found) != 0 && errno == ENOENT)
    return false;
  return !lock_.TryLock(*settingsFile_);
}

}  // namespace posix

std::unique_ptr<Application> MakeApplication(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i)
    arguments.emplace_back(argv[i]);
  return std::make_unique<posix::PosixApplication>(std::move(arguments));
}

void PrepareProcess() noexcept {
  posix::OpenClosedStandardDescriptors();
  // A failed write to a closed pipe is reported by its call instead.
  ::signal(SIGPIPE, SIG_IGN);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    const rlim_t wanted = limit.rlim_max;
    limit.rlim_cur = wanted;
    // An unlimited hard limit is still capped by the kernel's own maximum.
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 && wanted > 65536) {
      limit.rlim_cur = 65536;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
  }
}

char PathSeparator() {
  return '/';
}

}  // namespace pbx::platform
