#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "capture/output_files.hpp"
#include "capture/record_writer.hpp"
#include "capture/rotation.hpp"
#include "config/forward_settings.hpp"
#include "config/health_settings.hpp"
#include "config/loaded_settings.hpp"
#include "config/login_script.hpp"
#include "config/settings.hpp"
#include "config/site_table.hpp"
#include "core/reporting.hpp"
#include "health/clock_step_watch.hpp"
#include "health/health_watch.hpp"
#include "health/status_file.hpp"
#include "intake/network_intake.hpp"
#include "platform/service_control.hpp"
#include "service/command_line.hpp"
#include "service/forwarding.hpp"
#include "service/gathering.hpp"
#include "service/instance_paths.hpp"
#include "service/service_status.hpp"
#include "service/ticker.hpp"
#include "service/watchdog_ping.hpp"

namespace pbx {

class EventSink;
namespace platform {
class Application;
class Clock;
class FileSystem;
class IniReader;
class Random;
class Terminal;
class UserInterface;
}  // namespace platform

/// The exit status of a process that ends because of a failure.
inline constexpr int kExitFailure = 1;
/// The exit status of a process whose start failed because of the settings
/// (EX_CONFIG): the service manager must not restart it until they change.
inline constexpr int kExitSettingsFailure = 78;

/// The operating system as the service sees it. Every part outlives the
/// service object.
struct ServicePlatform {
  EventSink& eventLog;
  platform::UserInterface& userInterface;
  platform::Application& application;
  platform::ServiceControl& serviceControl;
  platform::FileSystem& fileSystem;
  platform::Clock& clock;
  platform::Random& random;
  /// Makes a new settings-file reader; one is made for each start.
  std::function<std::unique_ptr<platform::IniReader>()> makeIniReader;
  /// Standard output, for the switches that only print.
  platform::Terminal& terminal;
};

/// The service: it owns every component and the shared state, chooses the run
/// mode from the command line, starts collecting and shuts down. Every event
/// reaches it on the loop's thread.
class Service final : public platform::ServiceEvents {
 public:
  Service(asio::io_context& io, ServicePlatform platform);
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  /// The `Load` event: answers --help and --version at once, or refuses a
  /// second instance, seeds the generator, fixes `dataFolder_` and runs the
  /// mode the command line asks for. `--check-config`
  /// instead prints to standard output what a start would make of the settings
  /// file, before and without any of that (no instance lock, no event, no
  /// folder, no socket), and ends: exit status 0 when the start would succeed,
  /// kExitSettingsFailure when it would fail on the settings. `--status`
  /// likewise prints the report of the running instance's status file and ends
  /// with the report's exit status. Either the
  /// process keeps running (Ended() is false: run the loop) or the form has been
  /// unloaded already. Never throws.
  void Load() noexcept;

  /// Whether the form has been unloaded: the process ends once the loop returns.
  bool Ended() const { return ended_; }

  /// The process's exit status: 0 for an ordinary end; kExitSettingsFailure
  /// (78) when a start failed because of the settings (a missing, unreadable or
  /// invalid settings file, a site table error, a refused port such as
  /// local_port 0); kExitFailure (1) for any other failure (another failed
  /// start, such as a port held by another program, a failed dispatch, an
  /// invalid argument, a second instance, a failed install or remove).
  /// `--status` ends with the status report's own: 0 healthy, 1 a site silent,
  /// 3 no fresh status.
  int ExitStatus() const override;

  /// The start event: true when every step of the start succeeded.
  bool OnStart() override;
  /// The stop event: unloads the form, ignoring any failure.
  void OnStop() override;
  /// An unload request from outside (the window, the session, the system).
  void OnStopRequest(platform::StopReason reason) override;
  /// The service manager's reload (Reload). Never throws.
  void OnReloadRequest() override;

 private:
  // Every step of the start; false, after its report, when one failed.
  bool Start();
  void StartHealth();
  void PlanDescriptors();
  // `--status`: prints the report of the status file and ends without an
  // unload, which would log and finish files of the instance that runs.
  void ShowStatus();
  void RunMode(platform::RunMode mode);
  // `--check-config`: prints what a start would make of the settings file.
  void CheckSettingsFile();
  void Install(bool silent);
  void Remove(bool silent);
  void PrintAndEnd(Switch which);
  // Marks a failed switch and, unless it is silent, shows the box of its outcome.
  void Outcome(bool succeeded, bool silent, std::string_view success, std::string_view failure);
  void Stop(platform::StopReason reason);
  bool StopAllowed(platform::StopReason reason);
  void ShutDown();
  /// The settings file: --config's, or the one beside the program.
  std::string SettingsFile() const;
  /// The data folder before the settings are read (beside the settings
  /// file), with its trailing separator.
  std::string DataFolderPath() const;
  void Apply(LoadedSettings file);
  // The settings file read again while collecting: a file the start would
  // refuse changes nothing (one error entry names its line); a good one is
  // applied site by site, leaving what did not change as it is, and one
  // information entry says what changed. `local_port` and [Forward] keep
  // what runs until a restart, with a warning. Never throws.
  void Reload() noexcept;
  void ApplyReload(LoadedSettings next);
  // Closes and finishes what the reload takes away from `site`, under the
  // table it had.
  void TakeAwaySite(std::int16_t site);
  void StartStatusFile();
  static std::string HostNameOrNone();
  /// The paths of the instance from the keys of the settings in `reader`;
  /// the defaults where it cannot be read.
  InstancePaths PathsFrom(platform::IniReader& reader) const;
  void StopForwarding() noexcept;
  // The headquarters' role, with a [Gather] section.
  void StartGatheringRole();
  void StopGatheringRole() noexcept;

  asio::io_context& io_;
  ServicePlatform platform_;
  asio::executor_work_guard<asio::io_context::executor_type> keepRunning_;
  // --config taken out of the command line; the rest chooses the switch.
  CommandLine commandLine_;
  // Where this instance keeps its files, fixed by each start's settings.
  InstancePaths paths_;

  std::string dataFolder_;
  Settings settings_;
  SiteTable sites_;
  Reporting reporting_;
  HealthSettings healthSettings_;
  HealthWatch health_;
  ClockStepWatch clockSteps_;
  std::unique_ptr<StatusFile> statusFile_;
  OutputFileTable files_;
  Rotation rotation_;
  RecordWriter writer_;
  NetworkIntake intake_;
  Ticker rotationTimer_;
  Ticker disconnectTimer_;
  // Only with a [Forward] section; stopped before the writer it listens to.
  std::optional<ForwardSettings> forwardSettings_;
  DialSettings dialSettings_;
  std::unique_ptr<Forwarding> forwarding_;
  // Service mode under a manager that watches: WATCHDOG=1 from the loop, and
  // the sites' state as STATUS= whenever it changes.
  WatchdogPing watchdog_;
  ServiceStatus managerStatus_;
  std::optional<GatherSettings> gatherSettings_;
  std::unique_ptr<Gathering> gathering_;
  Ticker healthTimer_;
  // The settings as they were read and applied, for the next reload to
  // compare with.
  LoadedSettings running_;
  // The start succeeded: there is something for a reload to change.
  bool collecting_ = false;

  bool ended_ = false;
  bool failed_ = false;
  std::optional<int> statusExit_;
  // The failed start stopped in the settings or the site table.
  bool settingsFailed_ = false;
  // A start found or made the data folder: only then has the shutdown a
  // folder to finalise.
  bool dataFolderReady_ = false;
  // Set by a switch that only printed: its end leaves the data folder alone.
  bool printedOnly_ = false;
};

}  // namespace pbx
