// The reload: the settings file read again while the service collects, and
// applied to what changed alone.
#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "config/settings_change.hpp"
#include "core/event_ids.hpp"
#include "core/reporting.hpp"
#include "platform/application.hpp"
#include "platform/ini_reader.hpp"
#include "service/forwarding.hpp"
#include "service/instance_paths.hpp"
#include "service/secrets_file.hpp"
#include "service/service.hpp"

namespace pbx {
namespace {

constexpr std::string_view kReloadLabel = "Reload";

// The reload's entries, each of a kind of its own.
constexpr EventKind kReloaded = EventKind::kReloadApplied;
constexpr EventKind kReloadRefused = EventKind::kReloadRefused;
constexpr EventKind kRestartNeeded = EventKind::kReloadNeedsRestart;

constexpr std::string_view kGoesOn = "The service goes on with the settings it had.";

std::string RefusalText(const std::string& path, const SettingError& refusal) {
  const std::string where =
      refusal.Line() > 0 ? path + " on line " + std::to_string(refusal.Line()) : path;
  return "The settings were not reloaded: " + where + ": " + refusal.what();
}

std::vector<std::int16_t> Joined(const std::vector<std::int16_t>& first,
                                 const std::vector<std::int16_t>& second) {
  std::vector<std::int16_t> both = first;
  both.insert(both.end(), second.begin(), second.end());
  std::sort(both.begin(), both.end());
  return both;
}

}  // namespace

void Service::Reload() noexcept {
  if (!collecting_ || ended_)
    return;
  std::string path;
  try {
    auto reader = platform_.makeIniReader();
    // The file the start read, wherever it was.
    path = running_.path;
    reader->SetPath(path);
    LoadedSettings next = LoadSettings(
        *reader, {HostNameOrNone(),
                  SecretsFileLookup(SecretsFilePath(FolderOfFile(path, platform::PathSeparator()))),
                  ForwardingAvailable()});
    reader.reset();
    if (!next.Usable()) {
      reporting_.LogEvent(kTypeError, kReloadRefused,
                          {RefusalText(path, next.refused.front()), kGoesOn});
      return;
    }
    ApplyReload(std::move(next));
  } catch (const std::exception& failure) {
    // A file that cannot be read at all changes nothing either.
    try {
      reporting_.LogEvent(
          kTypeError, kReloadRefused,
          {"The settings were not reloaded: " + path + ": " + DescriptionOf(failure), kGoesOn});
    } catch (...) {
    }
  }
}

void Service::TakeAwaySite(std::int16_t site) {
  // The file the drain may close (a peer's close it reaches) is finished too.
  const std::string path = files_.OpenPath(site);
  intake_.RemoveSite(site);
  writer_.EndSiteRecord(site);
  if (files_.IsOpen(site)) {
    rotation_.FinishSiteFile(site);
  } else if (!path.empty()) {
    rotation_.FinishFile(path);
  }
  files_.Framing().Retune(site, settings_.framing);
}

void Service::ApplyReload(LoadedSettings next) {
  const SettingsChange change = CompareSettings(running_, next);
  // A new port moves every exchange with it, and the forwarder's link and
  // cursors are its own: both wait for a restart.
  if (change.localPort) {
    reporting_.LogEvent(
        kTypeWarning, kRestartNeeded,
        {"local_port on line " + std::to_string(change.localPortLine) + " of " + next.path +
         " changed: a restart is needed to listen on port " +
         std::to_string(next.settings.localPort) + "; the service goes on listening on port " +
         std::to_string(settings_.localPort) + "."});
  }
  if (change.forward) {
    reporting_.LogEvent(
        kTypeWarning, kRestartNeeded,
        {"[Forward] of " + next.path +
         (change.forwardLine > 0 ? " (line " + std::to_string(change.forwardLine) + ")"
                                 : std::string()) +
         " changed: a restart is needed to apply it; forwarding goes on as it "
         "was."});
  }
  KeepForRestart(next, running_, change);
  // The instance's files stay where the running service keeps them: moving
  // the data folder or the cursors under open files is a restart's work.
  const bool moved = std::any_of(change.keys.begin(), change.keys.end(), [](const auto& key) {
    return key == "data_folder" || key == "state_file";
  });
  if (moved) {
    reporting_.LogEvent(kTypeWarning, kRestartNeeded,
                        {"data_folder or state_file of " + next.path +
                         " changed: a restart is needed to move the instance's files; the "
                         "service goes on with " +
                         paths_.dataFolder + " and " + paths_.stateFile + "."});
    next.instance = running_.instance;
  }

  // What goes, under the table it came with: datagrams already waiting were
  // sent under it too.
  intake_.TakeWaitingDatagrams();
  for (const std::int16_t site : Joined(change.removed, change.replaced))
    TakeAwaySite(site);

  const bool statusChanged = healthSettings_.statusFile != next.health.statusFile ||
                             healthSettings_.statusInterval != next.health.statusInterval;
  settings_ = next.settings;
  healthSettings_ = next.health;
  sites_ = next.sites;
  // Links that stay point into the login steps they began with: those are
  // kept, and any that changed belong to sites replaced above.
  dialSettings_.loginTimeout = next.dial.loginTimeout;
  for (const auto& [name, script] : next.dial.logins)
    dialSettings_.logins.insert_or_assign(name, script);

  for (const std::int16_t site : Joined(change.added, change.replaced)) {
    for (const SiteEntry& entry : sites_.entries) {
      if (entry.number != site)
        continue;
      try {
        intake_.AddSite(entry);
      } catch (const std::exception& failure) {
        reporting_.ErrorHandler(DescriptionOf(failure), kReloadLabel);
      }
    }
  }

  // Framing from each site's next chunk; a stream that changes between chunk
  // and line framing ends its record first.
  std::vector<bool> seen(SiteFramingTable::kLastIndex + 1, false);
  for (const SiteEntry& entry : sites_.entries) {
    if (entry.number < 0 || entry.number > SiteFramingTable::kLastIndex || seen[entry.number])
      continue;
    seen[entry.number] = true;
    const SiteFraming want = entry.options.FramingWithin(settings_.framing);
    const SiteFraming had = files_.Framing().Of(entry.number);
    if (want == had)
      continue;
    if (want.framing != had.framing)
      writer_.EndSiteRecord(entry.number);
    files_.Framing().Retune(entry.number, want);
  }

  intake_.SetKeepAliveInterval(healthSettings_.keepaliveInterval);
  intake_.RetuneDialing();
  health_.ApplySites(settings_.framing);
  rotationTimer_.SetEnabled(settings_.fileInterval > 0);
  disconnectTimer_.SetEnabled(settings_.disconnectInterval > 0);
  paths_ = ResolveInstancePaths(next.path, next.instance, healthSettings_.statusFile,
                                platform::PathSeparator());
  if (statusChanged) {
    statusFile_.reset();
    StartStatusFile();
  }
  if (!change.added.empty() || !change.replaced.empty())
    PlanDescriptors();
  const std::string text = ChangeText(change, next.path);
  running_ = std::move(next);
  reporting_.LogEvent(kTypeInformation, kReloaded, {text});
}

}  // namespace pbx
