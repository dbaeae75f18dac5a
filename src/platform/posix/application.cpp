#include "platform/posix/application.hpp"

#include <signal.h>

#include <memory>
#include <utility>

#include "platform/posix/program_path.hpp"

namespace pbx::platform {
namespace posix {

PosixApplication::PosixApplication(std::vector<std::string> arguments,
                                   std::optional<std::string> folder)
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
  return !lock_.TryLock(Folder());
}

}  // namespace posix

std::unique_ptr<Application> MakeApplication(int argc, char** argv) {
  // A closed terminal or log pipe must not end a service that has to keep
  // listening: a failed write is reported by its call instead.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i)
    arguments.emplace_back(argv[i]);
  return std::make_unique<posix::PosixApplication>(std::move(arguments));
}

char PathSeparator() {
  return '/';
}

}  // namespace pbx::platform
