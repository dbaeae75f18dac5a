#include "service/frm_tcp_server_service.hpp"

#include <exception>
#include <functional>
#include <map>
#include <string>

#include <asio/post.hpp>

#include "core/run_time_error.hpp"
#include "platform/application.hpp"
#include "platform/clock.hpp"
#include "platform/file_system.hpp"
#include "platform/ini_reader.hpp"
#include "platform/private_file.hpp"
#include "platform/terminal.hpp"
#include "platform/user_interface.hpp"
#include "service/command_line.hpp"
#include "service/unload_reasons.hpp"
#include "service/version.hpp"

namespace pbx {
namespace {

constexpr std::string_view kSettingsFileName = "pbxcollector.ini";
constexpr std::string_view kSecretsFileName = "pbxcollector.secrets";
constexpr std::string_view kCursorFileName = "pbxcollector.cursors";

std::string StartUpSummary(std::string_view iniPath) {
  return "Service attempted to start with the following settings:Version:" +
         std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor) + "." +
         std::to_string(kVersionRevision) + "\r\nINI File: " + std::string(iniPath);
}

// Runs one step of the shutdown; a failing step must not stop the next.
template <typename Step>
void IgnoringFailure(Step&& step) noexcept {
  try {
    step();
  } catch (...) {
  }
}

}  // namespace

frmTCPServerService::frmTCPServerService(asio::io_context& io, ServicePlatform platform)
    : io_(io),
      platform_(std::move(platform)),
      keepRunning_(asio::make_work_guard(io)),
      reporting_(platform_.eventLog, platform_.userInterface,
                 platform_.application.RawCommandLine()),
      files_(platform_.fileSystem, platform_.clock, platform_.random, reporting_, sites_,
             strDataPath),
      finaliser_(platform_.fileSystem, reporting_, files_, strDataPath),
      writer_(reporting_, files_, finaliser_, settings_),
      intake_(io, reporting_, platform_.userInterface, sites_, files_, writer_),
      tmrCreateOutputFile(io, [this] { finaliser_.FileTimerTick(settings_.lngFileInterval); }),
      tmrDisconnect(io, [this] { intake_.DisconnectTimerTick(settings_.lngDisconnectInterval); }) {}

frmTCPServerService::~frmTCPServerService() = default;

void frmTCPServerService::Load() {
  try {
    // Asked while the service runs as well, so before the instance check.
    if (const auto which = FindSwitch(platform_.application.RawCommandLine());
        which && OnlyPrints(*which)) {
      return PrintAndEnd(*which);
    }
    if (platform_.application.AnotherInstanceRunning()) {
      throw SystemError("Service already running");
    }
    platform_.random.Seed(platform_.clock.SecondsSinceMidnight());
    const char separator = platform::PathSeparator();
    strDataPath = platform_.application.Folder() + separator + "data" + separator;
    switch (const Switch which = SelectSwitch(platform_.application.RawCommandLine())) {
      case Switch::kInteractive:
        return RunMode(platform::RunMode::kInteractive);
      case Switch::kDebug:
        return RunMode(platform::RunMode::kDebug);
      case Switch::kService:
        return RunMode(platform::RunMode::kService);
      case Switch::kInstall:
        return Install(false);
      case Switch::kSilentInstall:
        return Install(true);
      case Switch::kRemove:
        return Remove(false);
      case Switch::kSilentRemove:
        return Remove(true);
      case Switch::kHelp:
      case Switch::kVersion:
        return PrintAndEnd(which);
    }
  } catch (const std::exception& failure) {
    failed_ = true;
    IgnoringFailure([&] { reporting_.ErrorHandler(failure.what(), "Load"); });
    UnloadForm(kUnloadFromCode);
  }
}

void frmTCPServerService::RunMode(platform::RunMode mode) {
  platform_.serviceControl.WatchUnloadRequests(mode, *this);
  if (mode == platform::RunMode::kService) {
    if (!platform_.serviceControl.StartDispatcher(*this)) {
      failed_ = true;
      UnloadForm(kUnloadFromCode);
    }
    return;
  }
  if (mode == platform::RunMode::kInteractive)
    platform_.userInterface.ShowInteractiveWindow(*this);
  std::int16_t success = false;
  oSVC_Start(success);
  if (!success) {
    failed_ = true;
    UnloadForm(kUnloadFromCode);
  }
}

void frmTCPServerService::Install(bool silent) {
  const bool registered = platform_.serviceControl.RegisterService();
  Outcome(registered, silent, "Service installed successfully", "Service failed to install");
  UnloadForm(kUnloadFromCode);
}

void frmTCPServerService::Remove(bool silent) {
  if (platform_.serviceControl.QueryRunning()) {
    failed_ = true;
    if (silent) {
      reporting_.LogEvent(
          kTypeWarning, kEventErrorId,
          {"Service failed to remove: service is running.", "Stop service to remove."});
    } else {
      platform_.userInterface.ShowMessageBox("Service failed to remove: service is running",
                                             platform::kIconExclamation);
    }
    return UnloadForm(kUnloadFromCode);
  }
  const bool removed = platform_.serviceControl.UnregisterService();
  Outcome(removed, silent, "Service removed successfully", "Service failed to remove");
  UnloadForm(kUnloadFromCode);
}

void frmTCPServerService::Outcome(bool succeeded, bool silent, std::string_view success,
                                  std::string_view failure) {
  if (!succeeded)
    failed_ = true;
  if (silent)
    return;
  platform_.userInterface.ShowMessageBox(
      succeeded ? success : failure,
      succeeded ? platform::kIconInformation : platform::kIconExclamation);
}

int frmTCPServerService::ExitStatus() const {
  if (!failed_)
    return 0;
  return settingsFailed_ ? kExitSettingsFailure : kExitFailure;
}

// The text is the whole outcome. The form is still unloaded, but without the
// unload entry and the rename pass: nothing started, and a person asking for
// the usage must not find entries for it or files renamed under a running
// service.
void frmTCPServerService::PrintAndEnd(Switch which) {
  std::string text;
  if (which == Switch::kVersion) {
    text = VersionText();
  } else {
    std::string folder;
    try {
      folder = platform_.application.Folder();
    } catch (const std::exception&) {
      folder = "(the program's folder)";
    }
    text = UsageText(folder, platform::PathSeparator());
  }
  if (!platform_.terminal.Print(text))
    failed_ = true;
  printedOnly_ = true;
  Unload();
}

bool frmTCPServerService::OnStart() {
  std::int16_t success = false;
  oSVC_Start(success);
  if (!success)
    failed_ = true;
  return success != 0;
}

void frmTCPServerService::OnStop() {
  IgnoringFailure([&] { UnloadForm(kUnloadFromCode); });
}

void frmTCPServerService::OnUnloadRequest(std::int16_t reason) {
  UnloadForm(reason);
}

void frmTCPServerService::oSVC_Start(std::int16_t& success) {
  std::unique_ptr<platform::IniReader> reader;
  // Whether a failure now comes from the settings file (its text, its reading)
  // rather than from the system.
  bool inSettings = false;
  try {
    reader = platform_.makeIniReader();
    inSettings = true;
    reader->SetPath(ApplicationFolderPath(kSettingsFileName));
    if (reader->Count() < 1)
      throw SystemError("INI file not found: " + reader->Path());
    ReadSettings(*reader, settings_, intake_.Sockets());
    BuildSiteTable(*reader, sites_, intake_.Sockets());
    ReadForward(*reader);
    inSettings = false;
    reporting_.LogEvent(kTypeSuccess, kEventInfoId, {StartUpSummary(reader->Path())});
    reader.reset();
    if (!platform_.fileSystem.FolderExists(strDataPath)) {
      platform_.fileSystem.CreateFolder(strDataPath);
    }
    dataFolderReady_ = true;
    finaliser_.RenameFiles();
    // The leftovers are finished before anything listens; from here on files
    // are flushed off the loop.
    files_.Finisher().Start(
        [this](std::function<void()> outcome) { asio::post(io_, std::move(outcome)); });
    if (forwardSettings_) {
      forwarding_ = StartForwarding(
          *forwardSettings_, strDataPath, ApplicationFolderPath(kCursorFileName), reporting_,
          [this](std::function<void()> entry) { asio::post(io_, std::move(entry)); });
      writer_.SetObserver(forwarding_.get());
    }
    intake_.Listen();
    intake_.Bind();
    tmrCreateOutputFile.SetEnabled(settings_.lngFileInterval > 0);
    tmrDisconnect.SetEnabled(settings_.lngDisconnectInterval > 0);
    success = -1;
  } catch (const std::exception& failure) {
    reader.reset();
    settingsFailed_ = inSettings;
    reporting_.ErrorHandler(failure.what(), "oSVC_Start");
  }
}

void frmTCPServerService::UnloadForm(std::int16_t reason) {
  if (ended_)
    return;
  if (!QueryUnload(reason))
    return;
  Unload();
}

bool frmTCPServerService::QueryUnload(std::int16_t reason) {
  // A warning that cannot be written must not keep the service from stopping.
  IgnoringFailure(
      [&] { reporting_.LogEvent(kTypeWarning, kEventWarningId, {UnloadReasonText(reason)}); });
  return !UnloadRefused(reason);
}

void frmTCPServerService::Unload() {
  ended_ = true;
  IgnoringFailure([&] { tmrCreateOutputFile.SetEnabled(false); });
  IgnoringFailure([&] { tmrDisconnect.SetEnabled(false); });
  IgnoringFailure([&] { intake_.DisconnectAll(); });
  IgnoringFailure([&] { files_.CloseAllFiles(); });
  // Without a start that prepared the data folder (a second instance, a
  // one-shot switch, a start that failed before the folder) there is nothing
  // to finalise, and a pass would only report a folder that does not exist.
  if (dataFolderReady_)
    IgnoringFailure([&] { finaliser_.RenameFiles(); });
  // Nothing ends before every closed file is on disk and finished.
  files_.Finisher().Stop();
  StopForwarding();
  IgnoringFailure([&] { files_.ReleaseAll(); });
  IgnoringFailure([&] { sites_.dicSites.clear(); });
  // The end of the process: nothing else is awaited and no further event runs.
  IgnoringFailure([&] { intake_.Shutdown(); });
  IgnoringFailure([&] { platform_.serviceControl.Shutdown(); });
  IgnoringFailure([&] { platform_.userInterface.Close(); });
  keepRunning_.reset();
  io_.stop();
}

// Read after every other key, so that a settings file without the section
// reads exactly as before; the secrets file is opened only when a key names a
// secret.
void frmTCPServerService::ReadForward(platform::IniReader& reader) {
  std::string hostName;
  try {
    hostName = platform::HostName();
  } catch (const std::exception&) {
  }
  std::optional<std::map<std::string, std::string, std::less<>>> secrets;
  const SecretLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
    if (!secrets) {
      const std::string path = ApplicationFolderPath(kSecretsFileName);
      const auto text = platform::ReadPrivateFile(path);
      if (!text)
        throw SystemError("A key of [Forward] names a secret, but there is no secrets file " +
                          path);
      secrets = ParseSecrets(*text);
    }
    const auto found = secrets->find(name);
    if (found == secrets->end())
      return std::nullopt;
    return found->second;
  };
  forwardSettings_ = ReadForwardSettings(reader, hostName, lookup);
  if (forwardSettings_ && !ForwardingAvailable())
    throw SystemError("Forwarding is not available in this build: remove the [Forward] section");
}

void frmTCPServerService::StopForwarding() noexcept {
  writer_.SetObserver(nullptr);
  if (forwarding_)
    forwarding_->Stop();
}

std::string frmTCPServerService::ApplicationFolderPath(std::string_view name) const {
  return platform_.application.Folder() + platform::PathSeparator() + std::string(name);
}

}  // namespace pbx
