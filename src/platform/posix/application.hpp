#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/application.hpp"
#include "platform/posix/folder_lock.hpp"

namespace pbx::platform::posix {

/// The running program on Linux. Another instance is one that holds the lock on
/// the same program folder (FolderLock), or on the same settings file once
/// ServeSettingsFile names one, so copies in different folders, or for
/// different settings files, run side by side.
class PosixApplication final : public Application {
 public:
  /// `arguments` are the ones after the program name. The program's folder
  /// comes from /proc/self/exe on each call.
  explicit PosixApplication(std::vector<std::string> arguments);
  /// `folder` stands for the program's folder (tests).
  PosixApplication(std::vector<std::string> arguments, std::string folder);

  std::string Folder() const override;
  std::string RawCommandLine() const override;
  std::optional<std::vector<std::string>> Arguments() const override { return arguments_; }
  void ServeSettingsFile(const std::string& path) override { settingsFile_ = path; }
  /// Throws RunTimeError when the folder cannot be opened or locked at all.
  bool AnotherInstanceRunning() override;

 private:
  std::vector<std::string> arguments_;
  std::optional<std::string> folder_;
  std::optional<std::string> settingsFile_;
  FolderLock lock_;
};

}  // namespace pbx::platform::posix
