#include "service/service.hpp"

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <asio/post.hpp>

#include "config/instance_settings.hpp"
#include "config/serial_line.hpp"
#include "core/run_time_error.hpp"
#include "health/status_report.hpp"
#include "intake/port_probe.hpp"
#include "platform/account_view.hpp"
#include "platform/application.hpp"
#include "platform/bounded_file.hpp"
#include "platform/clock.hpp"
#include "platform/file_system.hpp"
#include "platform/ini_reader.hpp"
#include "platform/private_file.hpp"
#include "platform/terminal.hpp"
#include "platform/user_interface.hpp"
#include "service/command_line.hpp"
#include "service/config_check.hpp"
#include "service/config_check_text.hpp"
#include "service/descriptor_plan.hpp"
#include "service/secrets_file.hpp"
#include "service/stop_reasons.hpp"
#include "service/version.hpp"

namespace pbx {
namespace {

// The start's procedure label in its error entries, as operators know it.
constexpr std::string_view kStartLabel = "oSVC_Start";

// The arguments as the system keeps them apart, or the raw line split as
// Windows splits one, with --config taken out.
CommandLine ReadCommandLine(const platform::Application& application) {
  const std::string raw = application.RawCommandLine();
  const std::vector<std::string> words = application.Arguments().value_or(CommandWords(raw));
  return SplitCommandLine(raw, words);
}

std::string VersionNumber() {
  return std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor) + "." +
         std::to_string(kVersionRevision);
}

std::string StartUpSummary(std::string_view iniPath) {
  return "Service attempted to start with the following settings:Version:" + VersionNumber() +
         "\r\nINI File: " + std::string(iniPath);
}

// What the start's making of the data folder `folder` (with its trailing
// separator) would report, found without making it: where a name that is no
// folder (a plain file, a link to one, a link that leads nowhere) holds its
// place, the start finds no folder and its CreateFolder fails on the name
// that exists. Empty when the start can go on.
std::string DataFolderFailure(platform::FileSystem& files, const std::string& folder) {
  const std::string name = folder.substr(0, folder.size() - 1);
  if (files.FolderExists(folder) || !files.FileExists(name))
    return {};
  return OsError("create folder", folder, static_cast<int>(std::errc::file_exists),
                 std::make_error_code(std::errc::file_exists).message())
      .what();
}

// The account the packages make for the service.
constexpr std::string_view kServiceAccount = "pbxcollector";

// Why no file can be kept in `folder`; empty when one can.
std::string FolderProblem(platform::FileSystem& files, const std::string& folder) {
  try {
    if (files.FolderExists(folder))
      return {};
  } catch (const std::exception& failure) {
    return failure.what();
  }
  return files.FileExists(folder) ? folder + " is a file, not a folder"
                                  : "the folder " + folder + " does not exist";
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

Service::Service(asio::io_context& io, ServicePlatform platform)
    : io_(io),
      platform_(std::move(platform)),
      keepRunning_(asio::make_work_guard(io)),
      commandLine_(ReadCommandLine(platform_.application)),
      reporting_(platform_.eventLog, platform_.userInterface, commandLine_.switchText),
      health_(reporting_, platform_.clock, sites_, healthSettings_),
      clockSteps_(reporting_, platform_.clock),
      files_(platform_.fileSystem, platform_.clock, reporting_, sites_, dataFolder_,
             OutputFileTable::kPresenceCheckInterval, health_),
      rotation_(platform_.fileSystem, reporting_, files_, dataFolder_, health_),
      writer_(reporting_, files_, rotation_, settings_),
      intake_(io, reporting_, platform_.userInterface, sites_, writer_, platform_.clock, health_),
      rotationTimer_(io, [this] { rotation_.FileTimerTick(settings_.fileInterval); }),
      disconnectTimer_(io, [this] { intake_.DisconnectTimerTick(settings_.disconnectInterval); }),
      watchdog_(io, platform_.serviceControl),
      managerStatus_(platform_.serviceControl),
      healthTimer_(io, [this] {
        rotation_.FinishOverdueRecords();
        // A step of the clock is told before anything it might seem to explain.
        clockSteps_.Tick();
        health_.Tick();
        if (statusFile_)
          statusFile_->Tick();
        if (watchdog_.Running())
          managerStatus_.Show(SitesStatusText(health_.Sites()));
      }) {}

Service::~Service() = default;

void Service::Load() noexcept {
  std::optional<Switch> asked;
  std::string_view advice = "The Application event log has the details.";
  try {
    // A check and the status report only read: they work beside a running
    // service, which is when an administrator asks for them.
    if (!commandLine_.failure.empty())
      throw SystemError("Invalid command-line argument: " + commandLine_.failure);
    if (commandLine_.settingsFile)
      platform_.application.ServeSettingsFile(SettingsFile());
    asked = FindSwitch(commandLine_.switchText);
    if (asked == Switch::kCheckConfig)
      return CheckSettingsFile();
    if (asked == Switch::kStatus)
      return ShowStatus();
    // Asked while the service runs as well, so before the instance check.
    if (asked && OnlyPrints(*asked))
      return PrintAndEnd(*asked);
    if (platform_.application.AnotherInstanceRunning()) {
      advice =
          "Another copy runs from this folder: the service, or a copy started with --debug or "
          "--interactive. Stop it first.";
      throw SystemError("Service already running");
    }
    if (!asked)
      advice = "Type pbxcollector --help at a prompt for the switches.";
    platform_.random.Seed(platform_.clock.SecondsSinceMidnight());
    dataFolder_ = DataFolderPath();
    switch (const Switch which = SelectSwitch(commandLine_.switchText)) {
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
      case Switch::kCheckConfig:
        return CheckSettingsFile();
      case Switch::kStatus:
        return ShowStatus();
    }
  } catch (const std::exception& failure) {
    failed_ = true;
    IgnoringFailure([&] { reporting_.ErrorHandler(failure.what(), "Load"); });
    // The service manager's start has no one to tell.
    if (asked != Switch::kService)
      platform_.userInterface.TellRefusal(failure.what(), advice);
    Stop(kStopFromCode);
  }
}

void Service::RunMode(platform::RunMode mode) {
  platform_.serviceControl.WatchStopRequests(mode, *this);
  if (mode == platform::RunMode::kService) {
    if (!platform_.serviceControl.StartDispatcher(*this)) {
      failed_ = true;
      Stop(kStopFromCode);
    }
    return;
  }
  if (mode == platform::RunMode::kInteractive)
    platform_.userInterface.ShowInteractiveWindow(*this);
  if (!Start()) {
    failed_ = true;
    Stop(kStopFromCode);
  }
}

void Service::CheckSettingsFile() {
  // The form is not loaded, so there is no unload to log and nothing to shut
  // down; the outcome goes to the terminal alone, never to the event log.
  ended_ = true;
  keepRunning_.reset();
  try {
    auto reader = platform_.makeIniReader();
    reader->SetPath(SettingsFile());
    const InstancePaths paths = PathsFrom(*reader);
    CheckEnvironment environment;
    environment.hostName = HostNameOrNone();
    environment.secretsPath = SecretsFilePath(paths.settingsFolder);
    environment.dataFolderFailure = DataFolderFailure(platform_.fileSystem, paths.dataFolder);
    environment.folderProblem = [this](const std::string& folder) {
      return FolderProblem(platform_.fileSystem, folder);
    };
    environment.dataFolder = paths.dataFolder;
    // Run by root, the check judges as the service's account would.
    const auto account = platform::ServiceAccountView(kServiceAccount);
    environment.account = account.get();
    // The running service of this folder holds the port; a check beside it
    // must not fail on that.
    if (!platform_.application.AnotherInstanceRunning())
      environment.portFailure = PortFailure;
    const ConfigReport report = CheckConfig(*reader, environment);
    failed_ = settingsFailed_ = !report.StartSucceeds();
    if (!platform_.terminal.Print(ConfigReportText(report)))
      failed_ = true;
  } catch (const std::exception& failure) {
    failed_ = true;
    platform_.terminal.Print("pbxcollector: " + DescriptionOf(failure) + "\n");
  }
}

void Service::Install(bool silent) {
  const bool registered = platform_.serviceControl.RegisterService();
  Outcome(registered, silent, "Service installed successfully", "Service failed to install");
  Stop(kStopFromCode);
}

void Service::Remove(bool silent) {
  if (platform_.serviceControl.QueryRunning()) {
    failed_ = true;
    if (silent) {
      reporting_.LogEvent(
          kTypeWarning, EventKind::kClassicError,
          {"Service failed to remove: service is running.", "Stop service to remove."});
    } else {
      platform_.userInterface.ShowMessageBox(
          "Service failed to remove: service is running\n\nStop the service first.",
          platform::kIconExclamation);
    }
    return Stop(kStopFromCode);
  }
  const bool removed = platform_.serviceControl.UnregisterService();
  Outcome(removed, silent, "Service removed successfully", "Service failed to remove");
  Stop(kStopFromCode);
}

void Service::Outcome(bool succeeded, bool silent, std::string_view success,
                      std::string_view failure) {
  if (!succeeded)
    failed_ = true;
  if (silent)
    return;
  if (succeeded)
    return platform_.userInterface.ShowMessageBox(success, platform::kIconInformation);
  const std::string why = platform_.serviceControl.FailureAdvice();
  platform_.userInterface.ShowMessageBox(
      why.empty() ? std::string(failure) : std::string(failure) + "\n\n" + why,
      platform::kIconExclamation);
}

int Service::ExitStatus() const {
  if (statusExit_)
    return *statusExit_;
  if (!failed_)
    return 0;
  return settingsFailed_ ? kExitSettingsFailure : kExitFailure;
}

// The text is the whole outcome. The form is still unloaded, but without the
// unload entry and the rename pass: nothing started, and a person asking for
// the usage must not find entries for it or files renamed under a running
// service.
void Service::PrintAndEnd(Switch which) {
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
  ShutDown();
}

bool Service::OnStart() {
  const bool started = Start();
  if (!started) {
    failed_ = true;
    return false;
  }
  // Only a manager that started the service watches it.
  watchdog_.Start();
  return true;
}

void Service::OnStop() {
  IgnoringFailure([&] { Stop(kStopFromCode); });
}

void Service::OnStopRequest(platform::StopReason reason) {
  Stop(reason);
}

void Service::OnReloadRequest() {
  Reload();
}

bool Service::Start() {
  std::unique_ptr<platform::IniReader> reader;
  // Whether a failure now comes from the settings file (its text, its reading)
  // rather than from the system.
  bool inSettings = false;
  try {
    reader = platform_.makeIniReader();
    inSettings = true;
    const std::string settingsFile = SettingsFile();
    reader->SetPath(settingsFile);
    // One lookup for every setting that names a secret: the secrets file is
    // read once, and only when one does.
    LoadedSettings file = LoadSettings(
        *reader,
        {HostNameOrNone(),
         SecretsFileLookup(SecretsFilePath(FolderOfFile(settingsFile, platform::PathSeparator()))),
         ForwardingAvailable()});
    if (!file.Usable())
      throw file.refused.front();
    Apply(std::move(file));
    inSettings = false;
    reporting_.LogEvent(kTypeSuccess, EventKind::kClassicInformation,
                        {StartUpSummary(reader->Path())});
    reader.reset();
    if (!platform_.fileSystem.FolderExists(dataFolder_)) {
      platform_.fileSystem.CreateFolder(dataFolder_);
    }
    dataFolderReady_ = true;
    rotation_.RenameFiles();
    // The leftovers are finished before anything listens; from here on files
    // are flushed off the loop.
    files_.Finisher().Start(
        [this](std::function<void()> outcome) { asio::post(io_, std::move(outcome)); });
    if (forwardSettings_) {
      forwarding_ = StartForwarding(
          *forwardSettings_, dataFolder_,
          forwardSettings_->stateFile.empty() ? paths_.stateFile : forwardSettings_->stateFile,
          reporting_, [this](std::function<void()> entry) { asio::post(io_, std::move(entry)); },
          platform_.clock);
      writer_.SetObserver(forwarding_.get());
    }
    StartGatheringRole();
    intake_.Listen();
    intake_.Bind();
    // Only once every accepting site can be heard: a slow or dead exchange
    // that waits to be dialled never delays them.
    intake_.StartDialing(dialSettings_);
    intake_.OpenSerialPorts();
    StartHealth();
    rotationTimer_.SetEnabled(settings_.fileInterval > 0);
    disconnectTimer_.SetEnabled(settings_.disconnectInterval > 0);
    collecting_ = true;
    return true;
  } catch (const std::exception& failure) {
    reader.reset();
    settingsFailed_ = inSettings;
    reporting_.ErrorHandler(failure.what(), kStartLabel);
    return false;
  }
}

// Each TCP site holds a connection and a file, each UDP site a file: the
// soft limit is raised to fit them, as far as the hard limit lets it.
void Service::PlanDescriptors() {
  const std::uint64_t needed = DescriptorsNeeded(sites_);
  const auto shortfall = DescriptorShortfall(platform::RaiseDescriptorLimit(needed), needed);
  if (shortfall)
    reporting_.LogEvent(kTypeWarning, EventKind::kDescriptorShortfall, {*shortfall});
}

void Service::StartStatusFile() {
  if (const auto& path = paths_.statusFile) {
    statusFile_ = std::make_unique<StatusFile>(io_, reporting_, health_, *path,
                                               healthSettings_.statusInterval, VersionNumber(),
                                               forwarding_.get());
    statusFile_->SetGather(gathering_.get());
    statusFile_->Write();
  }
}

void Service::StartHealth() {
  health_.Start(settings_.framing);
  StartStatusFile();
  // Also with no status file and no silence interval: dropped datagrams are
  // reported on the tick.
  healthTimer_.SetEnabled(true);
}

void Service::ShowStatus() {
  HealthSettings settings;
  StatusVerdict verdict;
  const std::string settingsFile = SettingsFile();
  std::string unreadable;
  try {
    auto reader = platform_.makeIniReader();
    reader->SetPath(settingsFile);
    // Without a settings file the status file is in its default place.
    if (reader->Count() >= 1)
      ReadHealthSettings(*reader, settings);
  } catch (const SettingError&) {
    // A refused value: the keys read so far tell where the status file is.
  } catch (const std::exception& failure) {
    // Not the service's state: this run cannot tell where its status file is.
    unreadable = DescriptionOf(failure);
  }
  const auto path =
      StatusFilePath(settings.statusFile, FolderOfFile(settingsFile, platform::PathSeparator()));
  if (!unreadable.empty()) {
    verdict.text = "The settings file " + settingsFile +
                   " cannot be read, so the status file's place is not known: " + unreadable + "\n";
  } else if (!path) {
    verdict.text = "No status file is written: status_file is empty in the settings.\n";
  } else {
    const platform::BoundedFile read = ReadStatusFile(*path);
    if (read.Refused()) {
      verdict =
          RefusedStatus(platform::BoundedFileText("Status file", *path, read, kStatusFileLimit),
                        read.outcome != platform::BoundedFile::Outcome::kFailed);
    } else {
      const bool found = read.outcome == platform::BoundedFile::Outcome::kRead;
      verdict = JudgeStatus(found ? ParseStatus(read.bytes) : std::nullopt, found, *path,
                            platform_.clock.UnixSeconds());
      if (const auto gather =
              found && verdict.exitStatus != 3 ? ParseGatherStatus(read.bytes) : std::nullopt)
        AddGatherVerdict(*gather, platform_.clock.UnixSeconds(), verdict);
    }
  }
  // The verdict is in the exit status, which monitoring reads, whether or not
  // the text reached anyone.
  platform_.terminal.Print(verdict.text);
  statusExit_ = verdict.exitStatus;
  ended_ = true;
  keepRunning_.reset();
}

void Service::Stop(platform::StopReason reason) {
  if (ended_)
    return;
  if (!StopAllowed(reason))
    return;
  ShutDown();
}

bool Service::StopAllowed(platform::StopReason reason) {
  // A warning that cannot be written must not keep the service from stopping.
  IgnoringFailure([&] {
    reporting_.LogEvent(kTypeWarning, EventKind::kClassicWarning, {StopReasonText(reason)});
  });
  return !StopRefused(reason);
}

void Service::ShutDown() {
  ended_ = true;
  collecting_ = false;
  IgnoringFailure([&] { rotationTimer_.SetEnabled(false); });
  IgnoringFailure([&] { disconnectTimer_.SetEnabled(false); });
  IgnoringFailure([&] { healthTimer_.SetEnabled(false); });
  watchdog_.Stop();
  IgnoringFailure([&] { intake_.ReportHeldSummaries(); });
  // No link is dialled again once the end has begun.
  IgnoringFailure([&] { intake_.StopDialing(); });
  IgnoringFailure([&] { intake_.DisconnectAll(); });
  // A UDP site's text inside a record is ended too: every file the stop
  // finishes ends where a record ends.
  IgnoringFailure([&] {
    for (std::int32_t site = 0; site <= OutputFileTable::kLastIndex; ++site)
      writer_.EndSiteRecord(site);
  });
  // What a full disk kept in memory gets one last try before its files close.
  writer_.GiveUpHeld();
  IgnoringFailure([&] { files_.CloseAllFiles(); });
  // Without a start that prepared the data folder (a second instance, a
  // one-shot switch, a start that failed before the folder) there is nothing
  // to finalise, and a pass would only report a folder that does not exist.
  if (dataFolderReady_)
    IgnoringFailure([&] { rotation_.RenameFiles(); });
  // Nothing ends before every closed file is on disk and finished.
  files_.Finisher().Stop();
  StopForwarding();
  StopGatheringRole();
  // The last status counts the files finished on the way out.
  if (statusFile_)
    statusFile_->Finish();
  IgnoringFailure([&] { files_.ReleaseAll(); });
  IgnoringFailure([&] { sites_.byAddress.clear(); });
  // The end of the process: nothing else is awaited and no further event runs.
  IgnoringFailure([&] { intake_.Shutdown(); });
  IgnoringFailure([&] { platform_.serviceControl.Shutdown(); });
  IgnoringFailure([&] { platform_.userInterface.Close(); });
  keepRunning_.reset();
  io_.stop();
}

// The settings take effect only once the whole file has been read.
void Service::Apply(LoadedSettings file) {
  paths_ = ResolveInstancePaths(file.path, file.instance, file.health.statusFile,
                                platform::PathSeparator());
  dataFolder_ = paths_.dataFolder;
  running_ = file;
  settings_ = std::move(file.settings);
  healthSettings_ = std::move(file.health);
  sites_ = std::move(file.sites);
  forwardSettings_ = std::move(file.forward);
  gatherSettings_ = std::move(file.gather);
  dialSettings_ = std::move(file.dial);
  // The listener and the UDP socket always share one port.
  intake_.Sockets().SetListenerPort(settings_.localPort);
  intake_.Sockets().SetUdpPort(settings_.localPort);
  intake_.SetKeepAliveInterval(healthSettings_.keepaliveInterval);
  for (const SiteEntry& site : sites_.entries) {
    // A serial site reads its port: no socket of its own.
    if (site.udp || SerialPortOf(site.address))
      continue;
    intake_.Sockets().CreateElement(site.number);
    intake_.Sockets().SetTag(site.number, site.key);
  }
  PlanDescriptors();
  files_.Framing().Configure(sites_, settings_.framing);
}

std::string Service::HostNameOrNone() {
  try {
    return platform::HostName();
  } catch (const std::exception&) {
    return {};
  }
}

void Service::StopForwarding() noexcept {
  writer_.SetObserver(nullptr);
  if (forwarding_)
    forwarding_->Stop();
}

void Service::StartGatheringRole() {
  if (!gatherSettings_)
    return;
  // Without a folder of its own, beside the settings file, as the instance's
  // other files are.
  std::string folder =
      gatherSettings_->folder.empty()
          ? paths_.settingsFolder + platform::PathSeparator() + std::string(kGatherFolderName)
          : gatherSettings_->folder;
  if (!folder.ends_with(platform::PathSeparator()))
    folder += platform::PathSeparator();
  gathering_ = StartGathering(
      *gatherSettings_, std::move(folder), reporting_,
      [this](std::function<void()> entry) { asio::post(io_, std::move(entry)); }, platform_.clock);
}

void Service::StopGatheringRole() noexcept {
  if (gathering_)
    gathering_->Stop();
}

std::string Service::SettingsFile() const {
  if (commandLine_.settingsFile)
    return SettingsFilePath(commandLine_.settingsFile, {}, platform::PathSeparator());
  return SettingsFilePath(std::nullopt, platform_.application.Folder(), platform::PathSeparator());
}

std::string Service::DataFolderPath() const {
  return DefaultInstancePaths(SettingsFile(), platform::PathSeparator()).dataFolder;
}

InstancePaths Service::PathsFrom(platform::IniReader& reader) const {
  InstanceSettings instance;
  HealthSettings health;
  try {
    if (reader.Count() >= 1) {
      instance = ReadInstanceSettings(reader);
      ReadHealthSettings(reader, health);
    }
  } catch (const std::exception&) {
    // The check reports the file's failure itself; its paths are the defaults.
  }
  return ResolveInstancePaths(reader.Path(), instance, health.statusFile,
                              platform::PathSeparator());
}

}  // namespace pbx
