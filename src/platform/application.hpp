#pragma once

#include <memory>
#include <string>

namespace pbx::platform {

/// The running program as the operating system sees it.
class Application {
 public:
  virtual ~Application() = default;

  /// The folder that holds the program file, without a trailing separator:
  /// where the settings file, the data folder and the status file are found.
  /// On Windows a program the MSI package installed has them in the folder
  /// the installation names instead (under ProgramData). Throws RunTimeError
  /// when the system cannot tell.
  virtual std::string Folder() const = 0;

  /// The argument text that follows the program name, as the system gives it:
  /// on Windows the raw command line's tail, on Linux the arguments joined by
  /// single spaces.
  virtual std::string RawCommandLine() const = 0;

  /// Whether another copy of this program (the same program folder) is running.
  /// The first call takes a lock held for the life of this object.
  virtual bool AnotherInstanceRunning() = 0;
};

/// The application for this process; `argc`/`argv` as main received them.
std::unique_ptr<Application> MakeApplication(int argc, char** argv);

/// The separator between the parts of a path on this platform.
char PathSeparator();

/// Process-wide settings a long-running collector needs, made once before
/// anything else: on POSIX standard input, output and error that were closed
/// at launch are opened onto /dev/null (so no socket or file takes their
/// numbers), a closed terminal or log pipe must not end the process (SIGPIPE
/// ignored), and the descriptor limit is raised as far as the system allows,
/// since every connected site holds a socket and a file. Never throws.
void PrepareProcess() noexcept;

}  // namespace pbx::platform
