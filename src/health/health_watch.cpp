/*
 * Keeps one row of counters per site entry and the totals of the whole service, and logs warnings
 * drawn from them. ApplySites builds the rows and an index from site number to rows; the event
 * calls find their row through that index and ignore a number it lacks. Tick looks for silent
 * sites and new UDP drops, while a resumed site and a pile of finished files are logged from the
 * event itself. Intervals are measured on the steady clock, and the wall clock serves only for
 * times that are shown. Start comes first, because it sets the start times that the first rows
 * take over.
 */
#include "health/health_watch.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>

#include "config/health_settings.hpp"
#include "config/site_table.hpp"
#include "core/reporting.hpp"
#include "core/utf8.hpp"
#include "platform/clock.hpp"

namespace pbx {
namespace {

// At most one pile warning in this time, however often the files are counted.
constexpr std::chrono::hours kPileWarningPeriod{24};
// The least time between two drop entries; what is dropped meanwhile adds up for the next one.
constexpr std::chrono::seconds kDropReportPeriod{60};

double SecondsBetween(platform::SteadyTime from, platform::SteadyTime to) {
  return std::chrono::duration<double>(to - from).count();
}

std::string SiteName(const SiteCounters& site) {
  return "Site " + site.key + " (" + site.address + (site.udp ? ", udp" : "") + ")";
}

// At most `limit` bytes of `text`, cut before a UTF-8 sequence rather than
// inside one.
std::string_view Bounded(std::string_view text, std::size_t limit) noexcept {
  // The result is a view into `text` and lives no longer than the caller's string.
  if (text.size() <= limit)
    return text;
  return text.substr(0, Utf8CutBefore(text, limit));
}

}  // namespace

std::string_view DialStateName(DialState state) noexcept {
  switch (state) {
    case DialState::kIdle:
      return "idle";
    case DialState::kConnecting:
      return "connecting";
    case DialState::kConnected:
      return "connected";
    case DialState::kWaiting:
      return "waiting";
  }
  // Reached only by a value that is none of the enumerators. The switch has no default, so a
  // compiler that checks enum switches can point out a state added later.
  return "idle";
}

// Rounds down to the second, also before 1970: 90061.9 gives second 90061, which is day 1 and
// 01:01:01, so "1970-01-02 01:01:01 UTC". The value must be finite and fit the integer cast.
std::string UtcText(double unixSeconds) {
  using namespace std::chrono;
  const sys_seconds t{seconds(static_cast<std::int64_t>(std::floor(unixSeconds)))};
  const auto day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss time{t - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d UTC", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), int(time.hours().count()),
                int(time.minutes().count()), int(time.seconds().count()));
  return text;
}

// Once kTrackedAddresses addresses are held, a new one is not added and none makes room for it, so
// senders of ever new addresses cannot use up memory. Those already held go on counting. Adding
// one can throw for lack of memory, which the callers catch.
void AddressCounts::Count(std::string_view address) {
  if (const auto found = counts_.find(address); found != counts_.end()) {
    found->second += 1;
  } else if (counts_.size() < kTrackedAddresses) {
    counts_.emplace(address, 1);
  }
}

std::vector<std::pair<std::string, std::uint64_t>> AddressCounts::Top(std::size_t n) const {
  std::vector<std::pair<std::string, std::uint64_t>> top(counts_.begin(), counts_.end());
  // Equal counts go by address, so the order does not vary between calls: with b at 3, a at 3 and
  // c at 5, the top two are c and a.
  std::sort(top.begin(), top.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  if (top.size() > n)
    top.resize(n);
  return top;
}

HealthWatch::HealthWatch(Reporting& reporting, platform::Clock& clock, const SiteTable& sites,
                         const HealthSettings& settings)
    : reporting_(reporting), clock_(clock), table_(sites), settings_(settings) {}

void HealthWatch::Start(const SiteFraming& framing) {
  // Both start times are set before ApplySites, which copies them into the first rows.
  service_.startTime = Now();
  startSteady_ = clock_.SteadyNow();
  ApplySites(framing);
}

// Builds the new rows beside the old ones and only reads the old, so an exception on the way
// leaves the rows in use as they were. Afterwards, pointers and row indices obtained earlier are
// no longer valid.
void HealthWatch::ApplySites(const SiteFraming& framing) {
  // False on the first call, true on each later one: it decides whether a new row is watched from
  // the service start or from now.
  const bool reload = applied_;
  const double now = Now();
  const platform::SteadyTime steadyNow = clock_.SteadyNow();
  std::vector<SiteCounters> rows;
  std::unordered_map<std::int32_t, std::vector<std::size_t>> byNumber;
  // Marks old rows already taken over, so that two entries alike in number, address and transport
  // do not both inherit the same row's counts.
  std::vector<bool> kept(sites_.size(), false);
  for (const SiteEntry& entry : table_.entries) {
    std::vector<std::size_t>& numberRows = byNumber[entry.number];
    SiteCounters site;
    bool fresh = true;
    // The row this entry had before, if any: same number, address, transport.
    for (std::size_t old = 0; old < sites_.size(); ++old) {
      const SiteCounters& was = sites_[old];
      if (!kept[old] && was.number == entry.number && was.address == entry.address &&
          was.udp == entry.udp) {
        kept[old] = true;
        fresh = false;
        site = was;
        break;
      }
    }
    // Settings are taken from the entry for a kept row too, so a reload changes them while the
    // counts go on. An entry with a new address matches no old row and starts from zero.
    site.number = entry.number;
    site.key = entry.key;
    site.address = entry.address;
    site.udp = entry.udp;
    // The entry's own value wins even when it is 0: with 0 here and 600 in the general settings,
    // the site is not watched for silence.
    site.silenceInterval = entry.options.silence.value_or(settings_.silenceInterval);
    // The number's first entry in the table decides the framing for all its rows; the later ones
    // copy it.
    site.framing = numberRows.empty() ? entry.options.FramingWithin(framing)
                                      : rows[numberRows.front()].framing;
    if (fresh) {
      site.watchedSince = reload ? now : service_.startTime;
      site.watchedSinceSteady = reload ? steadyNow : startSteady_;
      site.addedByReload = reload;
    }
    // An entry that no longer dials loses its dial figures. One that still does keeps them, and
    // new ones count as down from watchedSince until Connected sets that to 0.
    if (!entry.options.dial || entry.udp) {
      site.dial.reset();
    } else {
      if (!site.dial) {
        site.dial.emplace();
        site.dial->downSince = site.watchedSince;
      }
      site.dial->port = *entry.options.dial;
      site.dial->login = entry.options.login.value_or("");
    }
    if (const auto port = SerialPortOf(entry.address)) {
      site.serial = SerialCounters{std::string(*port), entry.options.Line()};
    } else {
      site.serial.reset();
    }
    // The size before the push is the index the row is about to get: the third row gets 2.
    numberRows.push_back(rows.size());
    rows.push_back(std::move(site));
  }
  // Rows and index are replaced together, as the indices in byNumber_ hold only for these rows.
  sites_ = std::move(rows);
  byNumber_ = std::move(byNumber);
  applied_ = true;
}

double HealthWatch::Now() const {
  return clock_.UnixSeconds();
}

bool HealthWatch::WatchesSilence() const {
  for (const SiteCounters& site : sites_) {
    if (site.silenceInterval > 0)
      return true;
  }
  return false;
}

// Null for a number not in the table. A list that is found is never empty, since ApplySites adds a
// row for each number it enters, so callers may use front() unchecked.
const std::vector<std::size_t>* HealthWatch::Rows(std::int32_t site) const noexcept {
  const auto found = byNumber_.find(site);
  return found == byNumber_.end() ? nullptr : &found->second;
}

// The one row that stands for a number's connection: its first entry that is not UDP, or its first
// entry when all are UDP. Connections, dialling and received chunks all use this choice, so their
// figures meet in the same row.
SiteCounters* HealthWatch::ConnectionRow(std::int32_t site) noexcept {
  const auto* rows = Rows(site);
  if (!rows)
    return nullptr;
  for (const std::size_t row : *rows) {
    if (!sites_[row].udp)
      return &sites_[row];
  }
  return &sites_[rows->front()];
}

DialCounters* HealthWatch::FindDial(std::int32_t site) noexcept {
  SiteCounters* counters = ConnectionRow(site);
  return counters && counters->dial ? &*counters->dial : nullptr;
}

void HealthWatch::Log(std::int32_t type, EventKind kind, const std::string& text,
                      std::optional<std::int32_t> site) noexcept {
  try {
    reporting_.LogEvent(type, kind, {text}, site);
  } catch (const std::exception&) {
    // A warning that cannot be written must not cost the data it is about.
  }
}

void HealthWatch::Tick() noexcept {
  const platform::SteadyTime steadyNow = clock_.SteadyNow();
  CheckSilence(steadyNow);
  ReportDrops(Now(), steadyNow);
}

// The system's figure is a running total, so an entry reports its growth since the last entry.
// With 5 reported and the total now 12, the next one says 7, 12 in all.
void HealthWatch::ReportDrops(double now, platform::SteadyTime steadyNow) noexcept {
  const std::uint64_t total = service_.udpKernelDrops;
  if (total <= reportedDrops_)
    return;
  // Returns without touching reportedDrops_, so the drops held back are still due at a later tick.
  // The first entry does not wait.
  if (lastDropReportSteady_ && steadyNow - *lastDropReportSteady_ < kDropReportPeriod)
    return;
  const std::uint64_t fresh = total - reportedDrops_;
  Log(kTypeWarning, EventKind::kUdpSystemDrops,
      "The system dropped " + std::to_string(fresh) + " UDP datagram" + (fresh == 1 ? "" : "s") +
          (lastDropReport_ > 0 ? " since " + UtcText(lastDropReport_) : " since the start") + " (" +
          std::to_string(total) +
          " in all): the UDP socket's receive buffer was full, and what they held is lost.");
  // Moved on only after the text is built, which needs the previous time; 0 there means no entry
  // so far.
  reportedDrops_ = total;
  lastDropReport_ = now;
  lastDropReportSteady_ = steadyNow;
}

// Logs one entry per silence: the silent flag keeps a site out of later checks until Resumed
// clears it. An interval of 0 or less turns the check off for that site.
void HealthWatch::CheckSilence(platform::SteadyTime now) noexcept {
  for (SiteCounters& site : sites_) {
    if (site.silent || site.silenceInterval <= 0)
      continue;
    // A lastData of 0 means nothing has come yet; the silence then counts from when the watching
    // began.
    const bool everSent = site.lastData > 0;
    const double quiet =
        SecondsBetween(everSent ? site.lastDataSteady : site.watchedSinceSteady, now);
    // The interval itself is already enough: at 300 s, a site quiet for 299 s passes and one quiet
    // for 300 s is reported.
    if (quiet < site.silenceInterval)
      continue;
    site.silent = true;
    // The same moment as the start of `quiet`, but on the wall clock, for the text.
    const double since = everSent ? site.lastData : site.watchedSince;
    Log(kTypeWarning, EventKind::kSiteSilent,
        SiteName(site) + " is silent: it has sent nothing since " +
            (everSent             ? UtcText(since)
             : site.addedByReload ? "it was added at " + UtcText(since)
                                  : "the service started at " + UtcText(since)) +
            " (" + SpanText(quiet) + "; its silence interval is " +
            std::to_string(site.silenceInterval) + " s).",
        site.number);
  }
}

// Closes a silence that CheckSilence reported and makes the site due for a new warning if it falls
// quiet again. It reads the last data's times, so it must run before they are overwritten.
void HealthWatch::Resumed(SiteCounters& site, platform::SteadyTime now) noexcept {
  site.silent = false;
  const bool everSent = site.lastData > 0;
  const double quiet =
      SecondsBetween(everSent ? site.lastDataSteady : site.watchedSinceSteady, now);
  const double since = everSent ? site.lastData : site.watchedSince;
  Log(kTypeInformation, EventKind::kSiteResumed,
      SiteName(site) + " sends again after " + SpanText(quiet) + " of silence (" +
          (everSent             ? "last data "
           : site.addedByReload ? "nothing since it was added at "
                                : "nothing since the start at ") +
          UtcText(since) + ").",
      site.number);
}

void HealthWatch::CountChunk(SiteCounters& site, std::size_t bytes) noexcept {
  const platform::SteadyTime steadyNow = clock_.SteadyNow();
  // Comes before the times below move on; otherwise the silence would always read as zero.
  if (site.silent)
    Resumed(site, steadyNow);
  site.lastData = Now();
  site.lastDataSteady = steadyNow;
  site.bytes += bytes;
  site.chunks += 1;
}

void HealthWatch::ChunkReceived(std::int32_t number, std::size_t bytes) noexcept {
  if (SiteCounters* site = ConnectionRow(number))
    CountChunk(*site, bytes);
}

void HealthWatch::DatagramReceived(std::int32_t number, std::string_view sender,
                                   std::size_t bytes) noexcept {
  const auto* rows = Rows(number);
  if (!rows)
    return;
  // A number of one entry, by far the most common, needs no comparison; a
  // sender that is none of the number's entries counts under the first, as
  // the number's one row did before rows were kept per entry.
  std::size_t row = rows->front();
  if (rows->size() > 1) {
    // Compares the text of the addresses, so a sender counts under its own row only when spelled
    // just as in the entry.
    const auto own = std::find_if(rows->begin(), rows->end(),
                                  [&](std::size_t r) { return sites_[r].address == sender; });
    if (own != rows->end())
      row = *own;
  }
  CountChunk(sites_[row], bytes);
}

void HealthWatch::Connected(std::int32_t number, std::string_view peer) noexcept {
  SiteCounters* site = ConnectionRow(number);
  if (!site)
    return;
  // A new connection while one is still marked as up means the old one ended without a
  // ConnectionLost. Counting it as replaced keeps the sums right: two connections, one ended, one
  // up.
  if (site->connected)
    site->ended[static_cast<std::size_t>(ConnectionEnd::kReplaced)] += 1;
  site->connected = true;
  site->peer.assign(peer);
  site->connectedSince = Now();
  // Connections the service dialled count here as well.
  site->accepted += 1;
  if (site->dial) {
    site->dial->state = DialState::kConnected;
    site->dial->retryAt = 0;
    site->dial->downSince = 0;
  }
}

void HealthWatch::ConnectionLost(std::int32_t number, ConnectionEnd how) noexcept {
  SiteCounters* site = ConnectionRow(number);
  // A connection is ended once at most; a second report, or one for a site that never connected,
  // changes nothing. AllDisconnected relies on this.
  if (!site || !site->connected)
    return;
  site->connected = false;
  site->peer.clear();
  site->connectedSince = 0;
  site->ended[static_cast<std::size_t>(how)] += 1;
  if (site->dial) {
    // The dialler picks the delay before the next attempt and does not tell
    // it here: the time stays unknown until that attempt.
    site->dial->state = DialState::kWaiting;
    site->dial->retryAt = 0;
    site->dial->downSince = Now();
  }
}

void HealthWatch::AllDisconnected() noexcept {
  // A number's rows lead to its one connection: once it is ended, the calls
  // for the number's other rows find it ended.
  // The periodic disconnect leaves serial ports open.
  for (SiteCounters& site : sites_) {
    if (!site.serial)
      ConnectionLost(site.number, ConnectionEnd::kDisconnected);
  }
}

void HealthWatch::UnknownSender(std::string_view address) noexcept {
  // The total comes first and covers each datagram, also one whose address AddressCounts has no
  // room for, so it can exceed the sum of the addresses' counts.
  service_.unknownSenderDatagrams += 1;
  try {
    service_.unknownSenders.Count(address);
  } catch (const std::exception&) {
    // Without memory for one more address the total still counts.
  }
}

void HealthWatch::RefusedConnection(std::string_view address) noexcept {
  service_.refusedConnections += 1;
  try {
    service_.refusedPeers.Count(address);
  } catch (const std::exception&) {
    // As above.
  }
}

void HealthWatch::FileOpened(std::int32_t number, std::string_view name) noexcept {
  // The name goes to all rows of the number, so each of them shows the file.
  if (const auto* rows = Rows(number)) {
    for (const std::size_t row : *rows)
      sites_[row].openFile.assign(name);
  }
}

void HealthWatch::FileClosed(std::int32_t number) noexcept {
  if (const auto* rows = Rows(number)) {
    for (const std::size_t row : *rows)
      sites_[row].openFile.clear();
  }
}

// The name stays until FileFinished reports that very file or a rotation clears it.
void HealthWatch::FileWaiting(std::int32_t number, std::string_view name) noexcept {
  if (const auto* rows = Rows(number)) {
    for (const std::size_t row : *rows)
      sites_[row].waitingFile.assign(name);
  }
}

void HealthWatch::OpenFailed(std::int32_t) noexcept {
  service_.openFailures += 1;
}

void HealthWatch::WritesHeld(std::size_t chunks, std::size_t bytes,
                             std::uint64_t dropped) noexcept {
  // These are the caller's current figures and replace the old ones; they are not added up.
  service_.heldChunks = chunks;
  service_.heldBytes = bytes;
  service_.droppedChunks = dropped;
}

void HealthWatch::WriteFailed(std::int32_t) noexcept {
  service_.writeFailures += 1;
}

void HealthWatch::FileFinished(std::string_view name) noexcept {
  // The site number leads the name: "12_20261222064000ABCDE.dat".
  const std::size_t underscore = name.find('_');
  // At most six characters before the underscore keep the number within 999999, far from
  // overflowing an int32. A name without a leading number is no site's file and is ignored.
  if (underscore == std::string_view::npos || underscore == 0 || underscore > 6)
    return;
  std::int32_t number = 0;
  bool negative = name[0] == '-';
  // Skips the minus sign, which is applied only at the lookup; any other character that is no
  // digit ends the call uncounted.
  for (std::size_t i = negative ? 1 : 0; i < underscore; ++i) {
    if (name[i] < '0' || name[i] > '9')
      return;
    number = number * 10 + (name[i] - '0');
  }
  // The waiting file by its name without the extension: "12_...ABCDE.ip".
  const std::string_view base = name.substr(0, name.rfind('.'));
  if (const auto* rows = Rows(negative ? -number : number)) {
    for (const std::size_t row : *rows) {
      SiteCounters& site = sites_[row];
      site.filesFinished += 1;
      const std::string_view waiting = site.waitingFile;
      // Compared without the extensions, as finishing turns .ip into .dat. A different file still
      // waiting for the same number keeps its place.
      if (!waiting.empty() && waiting.substr(0, waiting.rfind('.')) == base)
        site.waitingFile.clear();
    }
  }
}

void HealthWatch::FinishedFilesWaiting(std::size_t count) noexcept {
  // The count is stored before the checks below, so the status is current even when no warning is
  // due.
  service_.finishedFilesWaiting = count;
  const auto limit = settings_.finishedFilesWarning;
  // A count equal to the limit is still fine; a limit of 0 or less turns the warning off.
  if (limit <= 0 || count <= static_cast<std::size_t>(limit))
    return;
  const platform::SteadyTime now = clock_.SteadyNow();
  // The period runs on even if the pile shrinks and grows again meanwhile.
  if (lastPileWarning_ && now - *lastPileWarning_ < kPileWarningPeriod)
    return;
  lastPileWarning_ = now;
  Log(kTypeWarning, EventKind::kFinishedFilesPile,
      "The data folder holds " + std::to_string(count) +
          " finished files, more than finished_files_warning (" + std::to_string(limit) +
          "). Every rotation lists the folder: with 100,000 files one costs about 60 ms, and "
          "frequent rotations (max_count) then take most of the service's time. The pickup job "
          "should move finished .dat files out of the data folder.");
}

void HealthWatch::UdpSystemDrops(std::uint64_t total) noexcept {
  // A running total, so it is stored and not added; the next Tick compares it with what was
  // reported.
  service_.udpKernelDrops = total;
}

void HealthWatch::Rotated() noexcept {
  service_.rotations += 1;
  // The rotation finishes every closed file; what fails is reported there.
  for (SiteCounters& site : sites_)
    site.waitingFile.clear();
}

void HealthWatch::DialAttempt(std::int32_t number) noexcept {
  DialCounters* dial = FindDial(number);
  if (!dial)
    return;
  dial->state = DialState::kConnecting;
  // The attempt is under way, so no retry time is due. downSince stays, as the site is still down.
  dial->retryAt = 0;
  dial->attempts += 1;
}

void HealthWatch::DialFailed(std::int32_t number, std::string_view reason,
                             double retrySeconds) noexcept {
  DialCounters* dial = FindDial(number);
  if (!dial)
    return;
  const double now = Now();
  dial->state = DialState::kWaiting;
  // A delay that is no finite number of seconds leaves the time unknown.
  dial->retryAt = std::isfinite(retrySeconds) ? now + std::max(retrySeconds, 0.0) : 0;
  dial->failures += 1;
  dial->lastFailureTime = now;
  // Only the first failure of an outage sets this; later ones leave it, so it tells how long the
  // site has been down and not when it last failed.
  if (dial->downSince == 0)
    dial->downSince = now;
  try {
    // The reason is cut to kMaxReason bytes, so a long one cannot swell what is kept per site.
    dial->lastFailure.assign(Bounded(reason, DialCounters::kMaxReason));
  } catch (const std::exception&) {
    dial->lastFailure.clear();  // the count and the time still tell
  }
}

}  // namespace pbx
