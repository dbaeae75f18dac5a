/*
 * Renders the health watch's counters as text in the Prometheus exposition format and hands that
 * text to a writer once per interval. Data flows one way: Tick counts up to the interval, Write
 * has Text gather the watch's rows and the optional forward and gather figures, StatusText turns
 * them into metric families, and the writer takes the result. The outcome of a write comes back
 * through the io_context to Outcome, which reports the first failure of a run. Finish hands over a
 * last text that says the collector has stopped. The rendering helpers share one string, and a
 * list of label texts that runs parallel to the watch's rows.
 */
#include "health/status_file.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <system_error>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "core/reporting.hpp"
#include "core/run_time_error.hpp"
#include "core/utf8.hpp"
#include "health/health_watch.hpp"

namespace pbx {
namespace {

constexpr std::string_view kLabel = "Status file";
// The help texts of the by-address families in StatusText say "the ten highest", so a change here
// has to be made there too.
constexpr std::size_t kTopAddresses = 10;
// Indexed by the position in SiteCounters::ended, so the order has to follow ConnectionEnd:
// ended[2] counts kReplaced and is written as "replaced". A new way to end needs a name here and a
// wider `ended`; StatusText loops over the size of `ended`, not of this table.
constexpr const char* kEndNames[] = {"closed", "reset", "replaced", "disconnected"};

// A label value with backslash, double quote and line feed escaped.
std::string Escaped(std::string_view text) {
  // Works byte by byte, which leaves UTF-8 text whole: the bytes of a multi-byte character are all
  // 0x80 or above and match none of the three escaped characters. The input a"b comes out as a\"b.
  // The reserve covers a text without escapes; the string grows for the rest.
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      // A raw line feed would end the sample's line in the middle of the label, so it is written
      // as a backslash and the letter n.
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// `text` as a label value may hold it for any reader: valid UTF-8 (each byte
// of a broken sequence becomes "?") without control characters (each becomes
// a blank), then escaped. For texts from outside the settings, such as the
// system's reason for a failed connect.
std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Plain char may be signed; without the cast a byte such as 0xC3 would be negative, pass the
    // test for ASCII below and skip the UTF-8 check.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      // Tab, line feed and DEL become blanks here, so the call to Escaped at the end has just
      // backslashes and double quotes left to treat.
      out += byte < 0x20 || byte == 0x7F ? ' ' : static_cast<char>(byte);
      ++i;
      continue;
    }
    const std::size_t length = Utf8SequenceAt(text, i);
    if (length == 0) {
      // Steps over one byte, not a guessed length, so that a good character right after a broken
      // byte is kept: the bytes 61 FF 62 come out as a?b.
      out += '?';
      ++i;
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
  // The result is already escaped; passing it through Escaped again would double its backslashes.
  return Escaped(out);
}

// Fixed notation with milliseconds, so a Unix time keeps all its digits and gets no exponent: 0
// gives 0.000 and 1766385600 gives 1766385600.000, 14 characters of the 40 there is room for.
// snprintf cuts a longer number instead of overrunning the buffer.
std::string Seconds(double t) {
  char text[40];
  std::snprintf(text, sizeof text, "%.3f", t);
  return text;
}

// Appends to a string it doesn't own, which must outlive it. The format wants a family's HELP and
// TYPE lines once, ahead of its samples, and its samples together, so callers finish one family
// before they begin the next. The class doesn't check this.
class Exposition {
 public:
  explicit Exposition(std::string& out) : out_(out) {}

  void Family(std::string_view name, std::string_view type, std::string_view help) {
    out_.append("# HELP pbxcollector_").append(name).append(" ").append(help).append("\n");
    out_.append("# TYPE pbxcollector_").append(name).append(" ").append(type).append("\n");
  }
  // `labels` is the finished inside of the braces, with its values already escaped; nothing is
  // escaped here. Without labels the braces are left out: Sample("running", "", "1") writes
  // "pbxcollector_running 1".
  void Sample(std::string_view name, std::string_view labels, std::string_view value) {
    out_.append("pbxcollector_").append(name);
    if (!labels.empty())
      out_.append("{").append(labels).append("}");
    out_.append(" ").append(value).append("\n");
  }

 private:
  std::string& out_;
};

// Address and transport stand beside the key because entries that share a number have rows of
// their own, and two samples with equal labels would be the same series. Callers append further
// labels beginning with a comma, so the text must stay non-empty and end without one. A row that
// is neither UDP nor serial counts as tcp, a dial-out site among them.
std::string SiteLabels(const SiteCounters& site) {
  const std::string transport = site.udp ? "udp" : site.serial ? "serial" : "tcp";
  return "site=\"" + Escaped(site.key) + "\",address=\"" + Escaped(site.address) +
         "\",transport=\"" + transport + "\"";
}

// The families of the serial sites, each over those sites only: the port and
// its line settings (which change only with the settings file), and whether
// the port is open or being retried.
void SerialFamilies(Exposition& out, const HealthWatch& watch,
                    const std::vector<std::string>& labels) {
  // Walks all rows by index and skips those without serial settings, instead of making a shorter
  // list, because labels[i] belongs to Sites()[i]. The same holds for each loop over `labels` in
  // the functions below.
  out.Family("site_serial_info", "gauge",
             "A site on a serial port: the port and its line settings; the value is always 1.");
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const auto& serial = watch.Sites()[i].serial;
    if (!serial)
      continue;
    const SerialLine& line = serial->line;
    out.Sample("site_serial_info",
               labels[i] + ",port=\"" + Escaped(serial->port) + "\",baud=\"" +
                   std::to_string(line.baud) + "\",data_bits=\"" + std::to_string(line.dataBits) +
                   "\",parity=\"" + std::string(ParityName(line.parity)) + "\",stop_bits=\"" +
                   std::to_string(line.stopBits) + "\",flow=\"" + std::string(FlowName(line.flow)) +
                   "\"",
               "1");
  }
  out.Family("site_serial_state", "gauge",
             "Where the serial port stands, 1 for its state: open (read), retrying (missing, "
             "held by another program, refusing its settings or gone away: opened again after "
             "a back-off).");
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const SiteCounters& site = watch.Sites()[i];
    if (!site.serial)
      continue;
    // Both states are written each time, exactly one of them with 1, so a change of state flips
    // two values and leaves no old series standing at 1.
    out.Sample("site_serial_state", labels[i] + ",state=\"open\"", site.connected ? "1" : "0");
    out.Sample("site_serial_state", labels[i] + ",state=\"retrying\"", site.connected ? "0" : "1");
  }
}

// One family over every site, with the value `value` gives a site; `labels`
// holds each site's labels, made once for the whole text.
template <typename Value>
void SiteFamily(Exposition& out, const HealthWatch& watch, const std::vector<std::string>& labels,
                std::string_view name, std::string_view type, std::string_view help,
                const Value& value) {
  // The family's header is written even when there are no sites. `value` has to return text, not a
  // number, as Sample takes its value as a string; this leaves the number format to each caller,
  // such as Seconds for times and to_string for counts.
  out.Family(name, type, help);
  for (std::size_t i = 0; i < labels.size(); ++i)
    out.Sample(name, labels[i], value(watch.Sites()[i]));
}

// The families of the sites the service dials, each over those sites only.
void DialFamilies(Exposition& out, const HealthWatch& watch,
                  const std::vector<std::string>& labels) {
  // Calls `sample` with the labels and the dial figures of each site that has them. Each family
  // below makes its own pass over the rows, since the samples of one family must not be mixed with
  // those of another.
  const auto each = [&](const auto& sample) {
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (const auto& dial = watch.Sites()[i].dial)
        sample(labels[i], *dial);
    }
  };
  const auto count = [](std::uint64_t n) { return std::to_string(n); };
  out.Family("site_dial_info", "gauge",
             "A site the service connects to: the port it dials at the site's address and the "
             "login section that opens each link (empty: none); the value is always 1.");
  each([&](const std::string& site, const DialCounters& dial) {
    out.Sample("site_dial_info",
               site + ",port=\"" + std::to_string(dial.port) + "\",login=\"" +
                   Printable(dial.login) + "\"",
               "1");
  });
  out.Family("site_dial_state", "gauge",
             "Where the dialled link stands, 1 for its state: idle (not dialled yet), connecting "
             "(connect and login), connected, waiting (down, before the next attempt).");
  each([&](const std::string& site, const DialCounters& dial) {
    // Four samples per site, with 1 at the state that holds: a waiting link gives 0, 0, 0, 1. A
    // state added to DialState must be added to this list as well, or a site in that state would
    // show 0 everywhere.
    for (const DialState state :
         {DialState::kIdle, DialState::kConnecting, DialState::kConnected, DialState::kWaiting}) {
      out.Sample("site_dial_state", site + ",state=\"" + std::string(DialStateName(state)) + "\"",
                 dial.state == state ? "1" : "0");
    }
  });
  // A family of one plain sample per dialled site.
  const auto family = [&](std::string_view name, std::string_view type, std::string_view help,
                          const auto& value) {
    out.Family(name, type, help);
    each([&](const std::string& site, const DialCounters& dial) {
      out.Sample(name, site, value(dial));
    });
  };
  family("site_dial_attempts_total", "counter",
         "Attempts to bring up the site's link (connect, then login) since the start.",
         [&](const DialCounters& dial) { return count(dial.attempts); });
  family("site_dial_failures_total", "counter",
         "Attempts to bring up the site's link that failed since the start.",
         [&](const DialCounters& dial) { return count(dial.failures); });
  family("site_dial_down_since_timestamp_seconds", "gauge",
         "When the site's link went down (the start while it was never up), in Unix time; 0 "
         "while it is up.",
         [](const DialCounters& dial) { return Seconds(dial.downSince); });
  family("site_dial_retry_timestamp_seconds", "gauge",
         "When the next attempt begins after a failed one, in Unix time; 0 when none waits "
         "or the time is not known yet.",
         [](const DialCounters& dial) { return Seconds(dial.retryAt); });
  family("site_dial_last_failure_timestamp_seconds", "gauge",
         "When an attempt to bring up the site's link last failed, in Unix time; 0 for never.",
         [](const DialCounters& dial) { return Seconds(dial.lastFailureTime); });
}

// What changes with every connection, file or failure (the open file, the
// file a closed connection left waiting for the rotation, the connection's
// address and port, the last failed dial's reason) as comment
// lines that --status reads and a scraper passes over: as labels each value
// would make a series of its own, without end.
void Details(std::string& out, const HealthWatch& watch, const std::vector<std::string>& labels) {
  // Writes straight to the string, past Exposition, as these lines are comments and not samples:
  // they have no metric prefix and no value after the braces. `value` must come already escaped,
  // and `site` is the same label text the samples carry, so a reader can match the two.
  const auto detail = [&](std::string_view name, const std::string& site, std::string_view label,
                          const std::string& value) {
    out.append(kDetailPrefix).append(name).append("{").append(site).append(",");
    out.append(label).append("=\"").append(value).append("\"}\n");
  };
  bool any = false;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const SiteCounters& site = watch.Sites()[i];
    // `peer` is meant to be read while the row is connected, so both the flag and the text are
    // asked.
    const bool peer = site.connected && !site.peer.empty();
    // Goes by the count and not by the text, so a failure whose reason is empty still shows. The
    // reason stays in the file after a later attempt succeeds, because `failures` counts since the
    // start.
    const bool failure = site.dial && site.dial->failures > 0;
    if (site.openFile.empty() && site.waitingFile.empty() && !peer && !failure)
      continue;
    // The heading is put off until the first site that has something to show, so a text without
    // details has no heading either.
    if (!any) {
      out.append(
          "# What --status shows beside the figures: the file each site writes now, its "
          "connection's address and port, why its last dial failed.\n");
      any = true;
    }
    if (!site.openFile.empty())
      detail("site_open_file", labels[i], "file", Escaped(site.openFile));
    if (!site.waitingFile.empty())
      detail("site_waiting_file", labels[i], "file", Escaped(site.waitingFile));
    if (peer)
      detail("site_peer", labels[i], "peer", Escaped(site.peer));
    if (failure)
      detail("site_dial_last_failure", labels[i], "reason", Printable(site.dial->lastFailure));
  }
}

// Goes through char8_t so that the bytes are read as UTF-8 on every platform; a path made from a
// plain std::string on Windows would be read in the system's code page and could garble names
// outside ASCII.
std::filesystem::path PathOf(const std::string& utf8) {
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

// The figures belong to the whole service and not to a site, hence samples without labels. All six
// families are written whenever forwarding figures are given, zeros included.
void ForwardFamilies(Exposition& out, const ForwardStatus& forward) {
  const auto count = [](std::uint64_t n) { return std::to_string(n); };
  out.Family("forward_published_messages_total", "counter",
             "messages the stream acknowledged since the start.");
  out.Sample("forward_published_messages_total", "", count(forward.publishedMessages));
  out.Family("forward_published_bytes_total", "counter",
             "Bytes of the files the stream acknowledged since the start.");
  out.Sample("forward_published_bytes_total", "", count(forward.publishedBytes));
  out.Family("forward_lag_bytes", "gauge",
             "Bytes in the files that the stream has not acknowledged yet.");
  out.Sample("forward_lag_bytes", "", count(forward.lagBytes));
  out.Family("forward_lag_seconds", "gauge",
             "How long the oldest byte not yet acknowledged has waited; 0 when none waits.");
  out.Sample("forward_lag_seconds", "", std::to_string(forward.lagSeconds));
  out.Family("forward_connected", "gauge",
             "1 while the last round with the NATS servers succeeded; 0 before the first and "
             "during an outage.");
  out.Sample("forward_connected", "", forward.connected ? "1" : "0");
  out.Family("forward_failures_total", "counter",
             "Rounds with the NATS servers that failed since the start, each followed by a "
             "back-off.");
  out.Sample("forward_failures_total", "", count(forward.failures));
}

}  // namespace

// An unset setting and an empty one differ: unset takes the default name, empty gives nullopt,
// which means no status file. A relative name is joined to the program folder, not to the working
// directory: "out/status.txt" with the folder "/opt/pbx" gives "/opt/pbx/out/status.txt" on a
// POSIX system.
std::optional<std::string> StatusFilePath(const std::optional<std::string>& setting,
                                          const std::string& programFolder) {
  const std::string name = setting.value_or(std::string(kStatusFileName));
  if (name.empty())
    return std::nullopt;
  const std::filesystem::path path = PathOf(name);
  if (path.is_absolute())
    return name;
  // u8string gives UTF-8 whatever the path's native encoding is, and the copy by characters turns
  // char8_t back into the plain UTF-8 string used outside.
  const std::u8string joined = (PathOf(programFolder) / path).u8string();
  return std::string(joined.begin(), joined.end());
}

platform::BoundedFile ReadStatusFile(const std::string& path) {
  return platform::ReadBoundedFile(path, kStatusFileLimit);
}

// Reads the watch without changing it; `now` is passed in, so equal input gives equal text. The
// rows must not change during the call, as the labels are made once at the top and matched to the
// rows by index afterwards. `forward` may be null and is used during the call alone.
std::string StatusText(const HealthWatch& watch, double now, std::int32_t interval, bool running,
                       std::string_view version, const ForwardStatus* forward) {
  std::string text;
  // A site takes about 1.4 KB: a text of many sites is made without growing it
  // step by step.
  text.reserve(4096 + watch.Sites().size() * 1536);
  // Keeps a reference to `text`, so families written through `out` and the lines Details appends
  // directly land in one string in call order.
  Exposition out(text);
  std::vector<std::string> labels;
  labels.reserve(watch.Sites().size());
  for (const SiteCounters& site : watch.Sites())
    labels.push_back(SiteLabels(site));
  const ServiceCounters& service = watch.Service();
  const auto count = [](std::uint64_t n) { return std::to_string(n); };

  out.Family("build_info", "gauge", "The collector's version; the value is always 1.");
  out.Sample("build_info", "version=\"" + Escaped(version) + "\"", "1");
  out.Family("running", "gauge", "1 while the collector runs; 0 in the file written at its stop.");
  out.Sample("running", "", running ? "1" : "0");
  out.Family("start_time_seconds", "gauge", "When the collector started, in Unix time.");
  out.Sample("start_time_seconds", "", Seconds(service.startTime));
  out.Family("status_time_seconds", "gauge", "When this file was written, in Unix time.");
  out.Sample("status_time_seconds", "", Seconds(now));
  out.Family("status_interval_seconds", "gauge", "Seconds between two writes of this file.");
  out.Sample("status_interval_seconds", "", std::to_string(interval));

  SiteFamily(out, watch, labels, "site_received_bytes_total", "counter",
             "Bytes received from the site since the start, before cleaning.",
             [&](const SiteCounters& s) { return count(s.bytes); });
  SiteFamily(out, watch, labels, "site_chunks_total", "counter",
             "Chunks (socket reads or datagrams) received from the site since the start.",
             [&](const SiteCounters& s) { return count(s.chunks); });
  SiteFamily(out, watch, labels, "site_last_data_timestamp_seconds", "gauge",
             "When the site last sent data, in Unix time; 0 when it has not since the start.",
             [](const SiteCounters& s) { return Seconds(s.lastData); });
  SiteFamily(out, watch, labels, "site_connected", "gauge",
             "1 while the site's TCP connection is open; always 0 for a UDP site.",
             [](const SiteCounters& s) { return std::string(s.connected ? "1" : "0"); });
  SiteFamily(out, watch, labels, "site_connected_since_timestamp_seconds", "gauge",
             "When the site's open TCP connection was accepted, in Unix time; 0 when none is.",
             [](const SiteCounters& s) { return Seconds(s.connectedSince); });
  SiteFamily(out, watch, labels, "site_silent", "gauge",
             "1 while the site has sent nothing for its silence interval; 0 when it sends or "
             "is not watched.",
             [](const SiteCounters& s) { return std::string(s.silent ? "1" : "0"); });
  SiteFamily(out, watch, labels, "site_silence_interval_seconds", "gauge",
             "Seconds without data after which the site counts as silent; 0: not watched.",
             [](const SiteCounters& s) { return std::to_string(s.silenceInterval); });
  SiteFamily(out, watch, labels, "site_files_finished_total", "counter",
             "Output files of the site finished under their .dat name since the start.",
             [&](const SiteCounters& s) { return count(s.filesFinished); });

  // Opened and ended apart, so that a sum over a site's reasons counts each
  // connection once.
  SiteFamily(out, watch, labels, "site_connections_opened_total", "counter",
             "TCP connections of the site taken since the start (for a site the service dials: "
             "its links brought up).",
             [&](const SiteCounters& s) { return count(s.accepted); });
  out.Family("site_connections_ended_total", "counter",
             "TCP connections of the site that ended since the start, by how: closed by the "
             "peer, reset (a socket error), replaced by the site's next connection, "
             "disconnected by the service.");
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const SiteCounters& site = watch.Sites()[i];
    // Reasons with a count of 0 are written too, so each series exists from the first file on and
    // a later rise from 0 to 1 can be seen.
    for (std::size_t end = 0; end < site.ended.size(); ++end) {
      out.Sample("site_connections_ended_total", labels[i] + ",reason=\"" + kEndNames[end] + "\"",
                 count(site.ended[end]));
    }
  }
  SiteFamily(out, watch, labels, "site_info", "gauge",
             "The site's address and transport, one sample per site; the value is always 1.",
             [](const SiteCounters&) { return std::string("1"); });

  // Only where a site frames otherwise than the classic way, so that a file
  // for settings without framing options stays as it was.
  const bool framed = std::any_of(watch.Sites().begin(), watch.Sites().end(),
                                  [](const SiteCounters& s) { return !s.framing.Default(); });
  // One site with other framing is enough to list every site, those with the default framing
  // included; the serial and dial families below list just the sites they concern.
  if (framed) {
    out.Family("site_framing_info", "gauge",
               "How the site's stream becomes file text: framing chunk (each chunk cleaned and "
               "trimmed) or line (records kept whole and exact); lowercase 1 or 0.");
    for (std::size_t i = 0; i < labels.size(); ++i) {
      const SiteCounters& site = watch.Sites()[i];
      out.Sample("site_framing_info",
                 labels[i] + ",framing=\"" + std::string(FramingName(site.framing.framing)) +
                     "\",lowercase=\"" + (site.framing.lowercase ? "1" : "0") + "\"",
                 "1");
    }
  }

  // Only with a serial site, as for the framing.
  if (std::any_of(watch.Sites().begin(), watch.Sites().end(),
                  [](const SiteCounters& s) { return s.serial.has_value(); }))
    SerialFamilies(out, watch, labels);

  // Only with a dial-out site, as for the framing.
  if (std::any_of(watch.Sites().begin(), watch.Sites().end(),
                  [](const SiteCounters& s) { return s.dial.has_value(); }))
    DialFamilies(out, watch, labels);

  // A total and, beside it, the addresses that count most in it.
  const auto addressFamilies = [&](const std::string& name, std::string_view totalHelp,
                                   std::string_view byAddressHelp, std::uint64_t total,
                                   const AddressCounts& counts) {
    out.Family(name + "_total", "counter", totalHelp);
    out.Sample(name + "_total", "", count(total));
    // These samples can add up to less than the total above: the total counts every event, while
    // this lists ten addresses at most, out of the limited number AddressCounts tracks. An address
    // may also leave the list when others overtake it.
    out.Family(name + "_by_address_total", "counter", byAddressHelp);
    for (const auto& [address, n] : counts.Top(kTopAddresses))
      out.Sample(name + "_by_address_total", "address=\"" + Escaped(address) + "\"", count(n));
  };
  addressFamilies("unknown_sender_datagrams",
                  "Datagrams dropped because no site has the sender's address.",
                  "Datagrams dropped from the addresses no site has that sent most (the ten "
                  "highest of the first 1024 addresses seen).",
                  service.unknownSenderDatagrams, service.unknownSenders);
  addressFamilies("refused_connections",
                  "TCP connection requests refused because no site has the peer's address.",
                  "Refused connection requests of the addresses that made most (the ten highest "
                  "of the first 1024 addresses seen).",
                  service.refusedConnections, service.refusedPeers);
  out.Family("write_failures_total", "counter", "Writes to output files that failed.");
  out.Sample("write_failures_total", "", count(service.writeFailures));
  out.Family("open_failures_total", "counter", "Output files that could not be opened.");
  out.Sample("open_failures_total", "", count(service.openFailures));
  // Only once writing has failed, so that a file that never saw an outage
  // reads as it always has.
  if (service.writeFailures + service.openFailures + service.heldChunks + service.droppedChunks >
      0) {
    // The test includes the failure counters, so these families stay once a failure has been
    // counted, and held_chunks is then seen to go back to 0 instead of vanishing.
    out.Family("held_chunks", "gauge",
               "Chunks held in memory because their files cannot be written (a full disk, no "
               "descriptor left); their sites' connections are not read meanwhile.");
    out.Sample("held_chunks", "", count(service.heldChunks));
    out.Family("held_bytes", "gauge", "Bytes of the chunks held in memory.");
    out.Sample("held_bytes", "", count(service.heldBytes));
    out.Family("dropped_chunks_total", "counter",
               "Chunks (datagrams, mostly) dropped because their files could not be written and "
               "the memory that holds them was full.");
    out.Sample("dropped_chunks_total", "", count(service.droppedChunks));
  }
  out.Family("rotations_total", "counter", "Rotations (all files closed and finished).");
  out.Sample("rotations_total", "", count(service.rotations));
  out.Family("udp_kernel_drops_total", "counter",
             "Datagrams the system dropped on the UDP socket for want of room; 0 where it does "
             "not tell.");
  out.Sample("udp_kernel_drops_total", "", count(service.udpKernelDrops));
  out.Family("finished_files_waiting", "gauge",
             "Finished .dat files in the data folder at the last finalisation pass.");
  out.Sample("finished_files_waiting", "", std::to_string(service.finishedFilesWaiting));
  if (forward)
    ForwardFamilies(out, *forward);
  // Comes after the families, so that no comment line of its own splits a family's samples.
  Details(text, watch, labels);
  return text;
}

// Keeps references to the reporting and the watch, and a bare pointer to the forward source, so
// all of them must outlive this object. The writer is built from the member path_, because the
// parameter has been moved from by then; members are initialised in the order of their
// declaration, so path_ has to be declared ahead of writer_.
StatusFile::StatusFile(asio::io_context& io, Reporting& reporting, const HealthWatch& watch,
                       std::string path, std::int32_t interval, std::string version,
                       const ForwardStatusSource* forward)
    : reporting_(reporting),
      watch_(watch),
      path_(std::move(path)),
      interval_(interval),
      version_(std::move(version)),
      forward_(forward),
      writer_(path_, [this, &io](const std::string& failure) {
        // Posted instead of called directly, so that Outcome and the members it changes are used
        // on the loop whichever thread the writer calls from. The text is copied into the handler,
        // which runs later; the bare `this` means the object must still exist when it does.
        asio::post(io, [this, failure] { Outcome(failure); });
      }) {}

// Expects one call a second, as the interval is given in seconds. With an interval of 15, calls 1
// to 14 just count and the 15th writes and starts again from 0, so the first file comes a full
// interval after the start. An interval of 1 or less writes at every call.
void StatusFile::Tick() noexcept {
  if (++ticks_ < interval_)
    return;
  ticks_ = 0;
  Write();
}

void StatusFile::Write() noexcept {
  try {
    // The text is built here, on the caller's thread, so the writer gets a finished string and has
    // no need to touch the watch's rows.
    writer_.Hand(Text(true));
  } catch (const std::exception&) {
    // Without memory for the text this write is skipped; the next may do.
  }
}

void StatusFile::Finish() noexcept {
  try {
    // Text(false) sets the `running` sample to 0, which lets a reader tell an orderly stop from a
    // file that merely stopped being renewed.
    writer_.Finish(Text(false), std::chrono::seconds(1));
  } catch (const std::exception&) {
    // Reached when the last text could not be made or handed over: the writer is still told to
    // finish, with the same one second but without a text.
    writer_.Finish({}, std::chrono::seconds(1));
  }
}

std::string StatusFile::Text(bool running) const {
  std::string text;
  if (!forward_) {
    text = StatusText(watch_, watch_.Now(), interval_, running, version_);
  } else {
    // Taken once into a local, so that all forward samples of one file come from the same set of
    // figures and the pointer passed on stays valid for the call.
    const ForwardStatus figures = forward_->Figures();
    text = StatusText(watch_, watch_.Now(), interval_, running, version_, &figures);
  }
  // These families follow the detail comment lines that end StatusText's result, so a reader must
  // not take those lines for the end of the file.
  if (gather_)
    AppendGatherFamilies(text, gather_->Figures());
  return text;
}

// Called once for each result the writer reports, with an empty text for success. Only the change
// from working to failing is reported: the run fail, fail, success, fail gives two reports, not
// three, so a full disk doesn't bring an entry at every interval. outcomes_ counts successes and
// failures alike.
void StatusFile::Outcome(const std::string& failure) noexcept {
  ++outcomes_;
  if (failure.empty()) {
    failing_ = false;
    return;
  }
  if (failing_)
    return;
  // Set ahead of the report, so a report that throws is not tried again at the next failure of the
  // same run.
  failing_ = true;
  try {
    reporting_.ErrorHandler(failure, kLabel);
  } catch (const std::exception&) {
    // The status file is for monitoring; its failure must not reach the loop.
  }
}

}  // namespace pbx
