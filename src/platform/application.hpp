#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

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

  /// The arguments one by one, where the system keeps them apart (Linux);
  /// nothing where it gives only the raw line (Windows), which the caller
  /// then splits itself.
  virtual std::optional<std::vector<std::string>> Arguments() const { return std::nullopt; }

  /// Makes this process the instance of the settings file `path` (the
  /// --config option): from then on another copy that runs for the same file,
  /// not the same program folder, is another instance. Call before
  /// AnotherInstanceRunning. Never throws but for a lack of memory.
  virtual void ServeSettingsFile(const std::string& path) { static_cast<void>(path); }

  /// Whether another copy of this program (the same program folder, or the
  /// same settings file after ServeSettingsFile) is running. The first call
  /// takes a lock held for the life of this object. A settings file that does
  /// not exist has no instance: the start fails on it anyway.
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
