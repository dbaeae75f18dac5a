#include "service/frm_tcp_server_service.hpp"

#include <cstdio>
#include <exception>
#include <string>

#include "core/run_time_error.hpp"
#include "health/status_report.hpp"
#include "platform/application.hpp"
#include "platform/clock.hpp"
#include "platform/file_system.hpp"
#include "platform/ini_reader.hpp"
#include "platform/user_interface.hpp"
#include "service/command_line.hpp"
#include "service/unload_reasons.hpp"
#include "service/version.hpp"

namespace pbx {
namespace {

constexpr std::string_view kSettingsFileName = "pbxcollector.ini";

std::string VersionText() {
  return std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor) + "." +
         std::to_string(kVersionRevision);
}

std::string StartUpSummary(std::string_view iniPath) {
  return "Service attempted to start with the following settings:Version:" + VersionText() +
         "\r\nINI File: " + std::string(iniPath);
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
      health_(reporting_, platform_.clock, sites_, healthSettings_),
      files_(platform_.fileSystem, platform_.clock, platform_.random, reporting_, sites_,
             strDataPath, OutputFileTable::kPresenceCheckInterval, health_),
      finaliser_(platform_.fileSystem, reporting_, files_, strDataPath, health_),
      writer_(reporting_, files_, finaliser_, settings_),
      intake_(io, reporting_, platform_.userInterface, sites_, files_, writer_, health_),
      tmrCreateOutputFile(io, [this] { finaliser_.FileTimerTick(settings_.lngFileInterval); }),
      tmrDisconnect(io, [this] { intake_.DisconnectTimerTick(settings_.lngDisconnectInterval); }),
      tmrHealth(io, [this] {
        health_.Tick();
        if (statusFile_)
          statusFile_->Tick();
      }) {}

frmTCPServerService::~frmTCPServerService() = default;

void frmTCPServerService::Load() {
  try {
    if (IsStatusQuery(platform_.application.RawCommandLine()))
      return ShowStatus();
    if (platform_.application.AnotherInstanceRunning()) {
      throw SystemError("Service already running");
    }
    platform_.random.Seed(platform_.clock.SecondsSinceMidnight());
    const char separator = platform::PathSeparator();
    strDataPath = platform_.application.Folder() + separator + "data" + separator;
    switch (SelectSwitch(platform_.application.RawCommandLine())) {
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
  try {
    reader = platform_.makeIniReader();
    reader->SetPath(ApplicationFolderPath(kSettingsFileName));
    if (reader->Count() < 1)
      throw SystemError("INI file not found: " + reader->Path());
    ReadSettings(*reader, settings_, intake_.Sockets());
    ReadHealthSettings(*reader, healthSettings_);
    intake_.SetKeepAliveInterval(healthSettings_.keepaliveInterval);
    BuildSiteTable(*reader, sites_, intake_.Sockets());
    reporting_.LogEvent(kTypeSuccess, kEventInfoId, {StartUpSummary(reader->Path())});
    reader.reset();
    if (!platform_.fileSystem.FolderExists(strDataPath)) {
      platform_.fileSystem.CreateFolder(strDataPath);
    }
    finaliser_.RenameFiles();
    intake_.Listen();
    intake_.Bind();
    StartHealth();
    tmrCreateOutputFile.SetEnabled(settings_.lngFileInterval > 0);
    tmrDisconnect.SetEnabled(settings_.lngDisconnectInterval > 0);
    success = -1;
  } catch (const std::exception& failure) {
    reader.reset();
    reporting_.ErrorHandler(failure.what(), "oSVC_Start");
  }
}

void frmTCPServerService::StartHealth() {
  health_.Start();
  if (const auto path =
          StatusFilePath(healthSettings_.statusFile, platform_.application.Folder())) {
    statusFile_ = std::make_unique<StatusFile>(io_, reporting_, health_, *path,
                                               healthSettings_.statusInterval, VersionText());
    statusFile_->Write();
  }
  // Also with no status file and no silence interval: dropped datagrams are
  // reported on the tick.
  tmrHealth.SetEnabled(true);
}

void frmTCPServerService::ShowStatus() {
  HealthSettings settings;
  try {
    auto reader = platform_.makeIniReader();
    reader->SetPath(ApplicationFolderPath(kSettingsFileName));
    if (reader->Count() >= 1)
      ReadHealthSettings(*reader, settings);
  } catch (const std::exception&) {
    // Settings that cannot be read leave the status file in its default place.
  }
  StatusVerdict verdict;
  const auto path = StatusFilePath(settings.statusFile, platform_.application.Folder());
  if (!path) {
    verdict.text = "No status file is written: status_file is empty in the settings.\n";
  } else {
    const auto text = ReadStatusFile(*path);
    verdict = JudgeStatus(text ? ParseStatus(*text) : std::nullopt, text.has_value(), *path,
                          platform_.clock.UnixSeconds());
  }
  std::fputs(verdict.text.c_str(), stdout);
  std::fflush(stdout);
  statusExit_ = verdict.exitStatus;
  ended_ = true;
  keepRunning_.reset();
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
  IgnoringFailure([&] { tmrHealth.SetEnabled(false); });
  IgnoringFailure([&] { intake_.DisconnectAll(); });
  IgnoringFailure([&] { files_.CloseAllFiles(); });
  IgnoringFailure([&] { finaliser_.RenameFiles(); });
  if (statusFile_)
    statusFile_->Finish();
  IgnoringFailure([&] { files_.ReleaseAll(); });
  IgnoringFailure([&] { sites_.dicSites.clear(); });
  // The end of the process: nothing else is awaited and no further event runs.
  IgnoringFailure([&] { intake_.Shutdown(); });
  IgnoringFailure([&] { platform_.serviceControl.Shutdown(); });
  IgnoringFailure([&] { platform_.userInterface.Close(); });
  keepRunning_.reset();
  io_.stop();
}

std::string frmTCPServerService::ApplicationFolderPath(std::string_view name) const {
  return platform_.application.Folder() + platform::PathSeparator() + std::string(name);
}

}  // namespace pbx
