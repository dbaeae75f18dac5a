/*
 * Reads the text of a status file back into figures and tells a person at a console what they
 * mean. ParseStatus takes the text line by line, sends samples and detail lines through one label
 * reader, and gathers them into one StatusSite for each pair of site and address. JudgeStatus then
 * renders that snapshot as aligned tables and ends with a sentence and an exit status. Nothing is
 * kept between calls, and ages are reckoned from the `now` passed in, not from a clock read here.
 */
#include "health/status_report.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <utility>

#include "core/text.hpp"
#include "health/health_watch.hpp"
#include "health/status_file.hpp"

namespace pbx {
namespace {

constexpr std::string_view kPrefix = "pbxcollector_";

// One line taken apart, whether a sample or a detail; a detail has no number and leaves `value` at
// 0. The transparent comparison lets Label search by string_view without building a string.
struct Sample {
  std::string name;
  std::map<std::string, std::string, std::less<>> labels;
  double value = 0;
};

// The labels of `line` from `at`, just after its "{", into `sample`; where
// they end, just after the "}"; npos when they are malformed.
std::size_t ParseLabels(std::string_view line, std::size_t at, Sample& sample) {
  // Each turn reads one name="value" pair and the comma after it, if there is one, so {a="1",} is
  // accepted like {a="1"}.
  while (at < line.size() && line[at] != '}') {
    const std::size_t equals = line.find("=\"", at);
    if (equals == std::string_view::npos)
      return std::string_view::npos;
    const std::string name(line.substr(at, equals - at));
    std::string value;
    std::size_t i = equals + 2;
    for (; i < line.size() && line[i] != '"'; ++i) {
      // A backslash makes the next character plain, except that \n becomes a line break: a\"b
      // gives a"b and the quote does not end the value. A backslash at the very end of the line is
      // kept as it is, and the line is then refused for want of a closing quote.
      if (line[i] == '\\' && i + 1 < line.size()) {
        ++i;
        value += line[i] == 'n' ? '\n' : line[i];
      } else {
        value += line[i];
      }
    }
    if (i >= line.size())
      return std::string_view::npos;
    // Of two labels with the same name the first one stays, as emplace does not overwrite.
    sample.labels.emplace(name, std::move(value));
    at = i + 1;
    if (at < line.size() && line[at] == ',')
      ++at;
  }
  // The loop also ends when the line runs out before a "}", which counts as malformed.
  return at >= line.size() ? std::string_view::npos : at + 1;
}

// One detail line: kDetailPrefix, then name{label="value",...}. Nothing for
// any other line or a malformed one.
std::optional<Sample> ParseDetail(std::string_view line) {
  if (!line.starts_with(kDetailPrefix))
    return std::nullopt;
  line.remove_prefix(kDetailPrefix.size());
  // Without a "{" the line is no detail. Whatever follows the closing "}" is passed over.
  const std::size_t open = line.find('{');
  if (open == std::string_view::npos)
    return std::nullopt;
  Sample detail;
  detail.name = std::string(line.substr(0, open));
  if (ParseLabels(line, open + 1, detail) == std::string_view::npos)
    return std::nullopt;
  return detail;
}

// One sample line: name{label="value",...} value. Nothing for a comment, an
// empty line or anything malformed.
std::optional<Sample> ParseSample(std::string_view line) {
  // Metrics without the prefix are skipped, so a file of some other program gives no samples at
  // all.
  if (line.empty() || line[0] == '#' || !line.starts_with(kPrefix))
    return std::nullopt;
  Sample sample;
  std::size_t at = line.find_first_of("{ ");
  if (at == std::string_view::npos)
    return std::nullopt;
  // The prefix is dropped here, so `pbxcollector_running 0` is kept as "running" with value 0, and
  // site samples bear the same `site_` names as detail lines, which are written without the
  // prefix.
  sample.name = std::string(line.substr(kPrefix.size(), at - kPrefix.size()));
  if (line[at] == '{') {
    at = ParseLabels(line, at + 1, sample);
    if (at == std::string_view::npos)
      return std::nullopt;
  }
  // Copied because strtod needs a terminating null, which a view into the text does not have. It
  // skips the blank before the number, and `end` still at the start means that no number was
  // there.
  const std::string value(line.substr(at));
  char* end = nullptr;
  sample.value = std::strtod(value.c_str(), &end);
  if (end == value.c_str())
    return std::nullopt;
  return sample;
}

// A missing label reads as an empty string, so callers cannot tell it from one that is present but
// empty.
std::string Label(const Sample& sample, std::string_view name) {
  const auto found = sample.labels.find(name);
  return found == sample.labels.end() ? std::string() : found->second;
}

std::string Ago(double now, double then) {
  return SpanText(now - then) + " ago";
}

// One sample of a site_serial_ family into `serial`.
void ReadSerial(const Sample& sample, StatusSerial& serial) {
  if (sample.name == "site_serial_info") {
    serial.port = Label(sample, "port");
    const std::string parity = Label(sample, "parity");
    const std::string flow = Label(sample, "flow");
    // With baud 9600, data_bits 8, parity "none", stop_bits 1 and flow "none" this gives "9600
    // 8N1". A parity other than "even" or "odd" shows as N.
    serial.line = Label(sample, "baud") + " " + Label(sample, "data_bits") +
                  (parity == "even"  ? "E"
                   : parity == "odd" ? "O"
                                     : "N") +
                  Label(sample, "stop_bits") + (flow == "none" ? "" : ", flow " + flow);
  } else if (sample.name == "site_serial_state" && sample.value != 0) {
    // The state's name is in the label and the value only says whether it holds, so samples of 0
    // must not overwrite the one that applies.
    serial.state = Label(sample, "state");
  }
}

// One sample of a site_dial_ family into `dial`.
void ReadDial(const Sample& sample, StatusDial& dial) {
  const std::string& name = sample.name;
  // Values are parsed as doubles, which hold whole counts exactly up to 2^53.
  const auto count = [&] { return static_cast<std::uint64_t>(sample.value); };
  if (name == "site_dial_info") {
    dial.port = Label(sample, "port");
    dial.login = Label(sample, "login");
  } else if (name == "site_dial_state") {
    // As with the serial state, only the sample that is not 0 names the current state.
    if (sample.value != 0)
      dial.state = Label(sample, "state");
  } else if (name == "site_dial_attempts_total") {
    dial.attempts = count();
  } else if (name == "site_dial_failures_total") {
    dial.failures = count();
  } else if (name == "site_dial_down_since_timestamp_seconds") {
    dial.downSince = sample.value;
  } else if (name == "site_dial_retry_timestamp_seconds") {
    dial.retryAt = sample.value;
  } else if (name == "site_dial_last_failure_timestamp_seconds") {
    dial.lastFailureTime = sample.value;
  }
}

// One detail line of a site into `site`.
void ReadDetail(const Sample& detail, StatusSite& site) {
  // The dial record is made here if no `site_dial_` sample has come yet for the site, so the order
  // of the lines in the file does not matter.
  if (detail.name == "site_open_file") {
    site.openFile = Label(detail, "file");
  } else if (detail.name == "site_waiting_file") {
    site.waitingFile = Label(detail, "file");
  } else if (detail.name == "site_peer") {
    site.peer = Label(detail, "peer");
  } else if (detail.name == "site_dial_last_failure") {
    (site.dial ? *site.dial : site.dial.emplace()).lastFailure = Label(detail, "reason");
  }
}

// Decides whether the first table gets its extra column.
bool AnyWaiting(const std::vector<StatusSite>& sites) {
  return std::any_of(sites.begin(), sites.end(),
                     [](const StatusSite& site) { return !site.waitingFile.empty(); });
}

// The sentence on the sites whose closed file waits; empty when none does.
std::string WaitingSentence(const std::vector<StatusSite>& sites) {
  const auto waiting = std::count_if(
      sites.begin(), sites.end(), [](const StatusSite& site) { return !site.waitingFile.empty(); });
  if (waiting == 0)
    return {};
  return std::to_string(waiting) +
         (waiting == 1 ? " site has a closed file that waits"
                       : " sites have a closed file that waits") +
         ", unfinished (.ip), for the next rotation; a pickup job takes only .dat files "
         "(finish_on_close=1 finishes them at the close).\n";
}

bool SerialRetrying(const StatusSite& site) {
  return site.serial && site.serial->state == "retrying";
}

// Picks the sites listed first in the table. It is wider than the test for the exit status: a
// retrying serial port moves its site up, while JudgeStatus counts only silent sites and dial-out
// links that are down.
bool NeedsAttention(const StatusSite& site, double now) {
  return site.silent || DialDown(site, now) || SerialRetrying(site);
}

// The order of the tests sets which state wins when several apply: silence comes before all else,
// even for a connected site, and a serial port that retries comes before one that is open.
std::string StateOf(const StatusSite& site, double now) {
  if (site.silent)
    return "SILENT";
  if (site.dial && !site.connected) {
    const StatusDial& dial = *site.dial;
    // Tested before the link's own state, so a link down beyond the grace shows as DOWN even while
    // a new attempt is under way. Within the grace, the lower-case "down" further below is used.
    if (DialDown(site, now))
      return "DOWN " + SpanText(now - dial.downSince);
    if (dial.state == "idle")
      return "not dialled yet";
    if (dial.state == "connecting")
      return "dialling";
    if (dial.downSince > 0)
      return "down " + SpanText(now - dial.downSince);
  }
  if (SerialRetrying(site))
    return "PORT RETRYING";
  if (site.serial && site.connected)
    return "port open " + SpanText(now - site.connectedSince);
  // UDP has no connection to report, so whether data has ever come is what tells the two states
  // apart.
  if (site.transport == "udp")
    return site.lastData > 0 ? "receiving" : "no data yet";
  if (site.connected) {
    return "connected " + SpanText(now - site.connectedSince) +
           (site.peer.empty() ? "" : " from " + site.peer);
  }
  // Also reached by a dial-out site that waits to redial but has no time recorded for when it went
  // down.
  return "not connected";
}

// The dial-out link as the second table shows it.
std::string LinkOf(const StatusDial& dial, double now) {
  if (dial.state == "connected")
    return "up";
  if (dial.state == "idle")
    return "not dialled yet";
  if (dial.state == "connecting")
    return "connecting";
  // A state other than the three above counts as waiting. With no retry time known only that is
  // said; with `retryAt` 130 the text is "retry in" 30 seconds at `now` 100, and "retry due" from
  // 130 on.
  if (dial.retryAt <= 0)
    return "waiting to redial";
  return dial.retryAt > now ? "retry in " + SpanText(dial.retryAt - now) : "retry due";
}

// Rows of text in columns two blanks apart.
std::string Columns(const std::vector<std::vector<std::string>>& rows) {
  // The first row sets the number of columns: it must exist, and no later row may be longer, since
  // `widths` is indexed by each row's own columns.
  std::vector<std::size_t> widths(rows[0].size(), 0);
  for (const auto& row : rows) {
    for (std::size_t column = 0; column < row.size(); ++column)
      widths[column] = std::max(widths[column], row[column].size());
  }
  std::string text;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t column = 0; column < row.size(); ++column) {
      line += row[column];
      // The last column is not padded, so lines have no trailing blanks. In a column 9 wide, a
      // cell of 4 gets 9 - 4 + 2 = 7 blanks.
      if (column + 1 < row.size())
        line += std::string(widths[column] - row[column].size() + 2, ' ');
    }
    text += line + "\n";
  }
  return text;
}

std::string Table(const StatusSnapshot& snapshot, double now) {
  std::vector<StatusSite> sites = snapshot.sites;
  // Stable, so within the sites that need attention, and within the rest, the order of the file is
  // kept.
  std::stable_sort(sites.begin(), sites.end(), [now](const StatusSite& a, const StatusSite& b) {
    return NeedsAttention(a, now) && !NeedsAttention(b, now);
  });
  std::vector<std::vector<std::string>> rows{
      {"SITE", "ADDRESS", "TRANSPORT", "STATE", "LAST DATA", "BYTES", "OPEN FILE"}};
  // Found before any row is built, as the header and every row must agree on having this column.
  const bool waiting = AnyWaiting(sites);
  if (waiting)
    rows[0].push_back("WAITING FILE");
  std::vector<std::vector<std::string>> dialled{
      {"SITE", "DIAL PORT", "LOGIN", "LINK", "DOWN FOR", "ATTEMPTS", "FAILED", "LAST FAILURE"}};
  std::vector<std::vector<std::string>> serial{{"SITE", "PORT", "LINE", "PORT STATE"}};
  for (const StatusSite& site : sites) {
    if (site.serial) {
      serial.push_back({site.site, site.serial->port, site.serial->line,
                        site.serial->state.empty() ? "-" : site.serial->state});
    }
    rows.push_back({site.site, site.address, site.transport, StateOf(site, now),
                    site.lastData > 0 ? Ago(now, site.lastData) : "never",
                    std::to_string(site.bytes), site.openFile.empty() ? "-" : site.openFile});
    if (waiting)
      rows.back().push_back(site.waitingFile.empty() ? "-" : site.waitingFile);
    if (!site.dial)
      continue;
    const StatusDial& dial = *site.dial;
    dialled.push_back({site.site, dial.port, dial.login.empty() ? "-" : dial.login,
                       LinkOf(dial, now), dial.downSince > 0 ? SpanText(now - dial.downSince) : "-",
                       std::to_string(dial.attempts), std::to_string(dial.failures),
                       dial.lastFailureTime > 0
                           ? (dial.lastFailure.empty() ? "" : dial.lastFailure + ", ") +
                                 Ago(now, dial.lastFailureTime)
                           : "-"});
  }
  std::string text = Columns(rows);
  // A size of 1 means the header alone, so the table is left out when no site has such a link.
  if (dialled.size() > 1)
    text.append("\n").append(Columns(dialled));
  if (serial.size() > 1)
    text.append("\n").append(Columns(serial));
  return text;
}

}  // namespace

// A state of "connected" rules out a down link even if `downSince` is still set, and a link down
// for exactly the grace does not count yet. The table's order, its state text and the closing
// count all rest on this one test.
bool DialDown(const StatusSite& site, double now) noexcept {
  return site.dial && site.dial->state != "connected" && site.dial->downSince > 0 &&
         now - site.dial->downSince > kDialDownGrace;
}

std::optional<StatusSnapshot> ParseStatus(std::string_view text) {
  StatusSnapshot snapshot;
  bool timed = false;
  bool intervalSeen = false;
  // A row by its key and address: entries that share a number, or even a key,
  // have rows of their own, each with its own address.
  std::map<std::pair<std::string, std::string>, std::size_t> bySite;
  while (!text.empty()) {
    std::string_view line = TakeLine(text);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    // Detail lines begin with "#", so they must be told apart first: ParseSample would drop them
    // as comments.
    const bool isDetail = line.starts_with(kDetailPrefix);
    const auto sample = isDetail ? ParseDetail(line) : ParseSample(line);
    if (!sample)
      continue;
    const std::string& name = sample->name;
    if (name == "build_info") {
      snapshot.version = Label(*sample, "version");
    } else if (name == "running") {
      snapshot.running = sample->value != 0;
    } else if (name == "start_time_seconds") {
      snapshot.startTime = sample->value;
    } else if (name == "status_time_seconds") {
      snapshot.statusTime = sample->value;
      timed = true;
    } else if (name == "status_interval_seconds") {
      // The cast cuts fractions, so 0.5 becomes 0 and counts as no interval, which has the whole
      // text refused below. JudgeStatus relies on a positive interval to tell a stale file.
      snapshot.interval = static_cast<std::int32_t>(sample->value);
      intervalSeen = snapshot.interval > 0;
    }
    if (!name.starts_with("site_") || !sample->labels.contains("site"))
      continue;
    const std::string key = Label(*sample, "site");
    std::string address = Label(*sample, "address");
    // The map holds an index, not a pointer, because `sites` may move its elements as it grows.
    // Site "1" at two addresses gets two rows, say 0 and 1, and later lines find theirs by the
    // same pair. The transport is taken from the first line seen for the pair.
    auto [found, added] = bySite.emplace(std::pair(key, address), snapshot.sites.size());
    if (added) {
      StatusSite fresh;
      fresh.site = key;
      fresh.address = std::move(address);
      fresh.transport = Label(*sample, "transport");
      snapshot.sites.push_back(std::move(fresh));
    }
    StatusSite& site = snapshot.sites[found->second];
    if (isDetail) {
      ReadDetail(*sample, site);
      continue;
    }
    if (name.starts_with("site_serial_")) {
      // Made at the first sample of the family; having the record at all is what puts the site
      // into the serial table, as `dial` does for the dial-out one.
      ReadSerial(*sample, site.serial ? *site.serial : site.serial.emplace());
      continue;
    }
    if (name.starts_with("site_dial_")) {
      ReadDial(*sample, site.dial ? *site.dial : site.dial.emplace());
      continue;
    }
    // Names not listed here are ignored, so further families in the file do no harm to the
    // reading.
    if (name == "site_received_bytes_total") {
      site.bytes = static_cast<std::uint64_t>(sample->value);
    } else if (name == "site_last_data_timestamp_seconds") {
      site.lastData = sample->value;
    } else if (name == "site_connected") {
      site.connected = sample->value != 0;
    } else if (name == "site_connected_since_timestamp_seconds") {
      site.connectedSince = sample->value;
    } else if (name == "site_silent") {
      site.silent = sample->value != 0;
    }
  }
  // The time of writing and the interval are what mark a text as a status file: without both, its
  // age could not be judged.
  if (!timed || !intervalSeen)
    return std::nullopt;
  return snapshot;
}

// The tests run from no file, through unreadable, stopped and stale, to the state of the sites,
// and the first that applies ends the text. Only the last stage sets `exitStatus`; the earlier
// returns leave it at StatusVerdict's default.
StatusVerdict JudgeStatus(const std::optional<StatusSnapshot>& snapshot, bool fileFound,
                          std::string_view path, double now) {
  StatusVerdict verdict;
  const std::string file(path);
  if (!fileFound) {
    verdict.text = "No status file at " + file +
                   ": the service is not running, has not started yet, or writes its status "
                   "elsewhere (status_file).\n";
    return verdict;
  }
  if (!snapshot) {
    verdict.text = file + " is not a status file of this collector.\n";
    return verdict;
  }
  // The tables come before the verdict, so the last known figures are shown for a stopped or stale
  // service too.
  verdict.text = "pbxcollector " + snapshot->version + ", started " + UtcText(snapshot->startTime) +
                 "; status written " + UtcText(snapshot->statusTime) + " (every " +
                 std::to_string(snapshot->interval) + " s).\n\n" + Table(*snapshot, now) + "\n" +
                 WaitingSentence(snapshot->sites);
  // Must precede the test of age: the file of a stopped service is no longer rewritten and would
  // soon be reported as stuck.
  if (!snapshot->running) {
    verdict.text += "The service stopped at " + UtcText(snapshot->statusTime) +
                    ": the figures above are its last.\n";
    return verdict;
  }
  const double age = now - snapshot->statusTime;
  // With an interval of 10 s the file is stale once older than 30 s; at exactly 30 s it still
  // passes, which leaves room for a late or missed write.
  if (age > 3.0 * snapshot->interval) {
    verdict.text += "The status file is " + SpanText(age) +
                    " old, more than three intervals: the service is not running or is stuck.\n";
    return verdict;
  }
  const auto& sites = snapshot->sites;
  // A site both silent and down is counted in both sentences.
  const auto silent =
      std::count_if(sites.begin(), sites.end(), [](const StatusSite& site) { return site.silent; });
  const auto down = std::count_if(sites.begin(), sites.end(),
                                  [now](const StatusSite& site) { return DialDown(site, now); });
  // Changes only the wording of the good verdict, so that dial-out links are mentioned only where
  // there are some.
  const bool dialling = std::any_of(sites.begin(), sites.end(),
                                    [](const StatusSite& site) { return site.dial.has_value(); });
  if (silent > 0) {
    verdict.text += std::to_string(silent) + (silent == 1 ? " site is" : " sites are") +
                    " silent: no data for longer than its silence interval.\n";
  }
  if (down > 0) {
    verdict.text += std::to_string(down) +
                    (down == 1 ? " dial-out site is down: its link has"
                               : " dial-out sites are "
                                 "down: their links have") +
                    " been down for longer than " + SpanText(kDialDownGrace) + ".\n";
  }
  if (silent > 0 || down > 0) {
    verdict.exitStatus = 1;
    return verdict;
  }
  verdict.exitStatus = 0;
  verdict.text += dialling ? "The service is running; no site is silent and no dial-out link has "
                             "been down for longer than " +
                                 SpanText(kDialDownGrace) + ".\n"
                           : "The service is running; no site is silent.\n";
  return verdict;
}

// The verdict when there is no text to judge. `refusal` must come without its full stop, which is
// added here, and `exitStatus` keeps its default.
StatusVerdict RefusedStatus(std::string_view refusal, bool foreign) {
  StatusVerdict verdict;
  verdict.text =
      std::string(refusal) + (foreign ? ": it is not a status file of this collector.\n" : ".\n");
  return verdict;
}

}  // namespace pbx
