/*
 * Writes the gatherer's figures as metric lines of the status file, reads them back out of such
 * text, and words them as a table and a verdict. AppendGatherFamilies and ParseGatherStatus are
 * two ends of one format: they share the prefix and must agree on each family's name, since the
 * parser passes over a name it does not know. Nothing here keeps state between calls; the caller
 * gives the time.
 */
#include "health/gather_status.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/text.hpp"
#include "health/status_report.hpp"

namespace pbx {
namespace {

constexpr std::string_view kPrefix = "pbxcollector_gather_";

// Nothing is escaped, so a line break in `help` or `value` would split the line in two. Only the
// sample line starts with the prefix; the two before it start with "# ", which is how the parser
// comes to skip them.
void Family(std::string& text, std::string_view name, std::string_view type, std::string_view help,
            const std::string& value) {
  text.append("# HELP ").append(kPrefix).append(name).append(" ").append(help).append("\n");
  text.append("# TYPE ").append(kPrefix).append(name).append(" ").append(type).append("\n");
  text.append(kPrefix).append(name).append(" ").append(value).append("\n");
}

std::string Count(std::uint64_t n) {
  return std::to_string(n);
}

std::string Time(double unix) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", unix);
  return text;
}

// Whole units, rounded down: 119 s stays "119 s", 120 s becomes "2 min", 7199 s "119 min" and 7200
// s "2 h". A negative span, as after a clock set back, counts as 0.
std::string Span(double seconds) {
  const auto s = static_cast<long long>(std::max(0.0, seconds));
  if (s < 120)
    return std::to_string(s) + " s";
  if (s < 7200)
    return std::to_string(s / 60) + " min";
  return std::to_string(s / 3600) + " h";
}

}  // namespace

void AppendGatherFamilies(std::string& text, const GatherStatus& gather) {
  Family(text, "messages_total", "counter", "Messages taken from the stream since the start.",
         Count(gather.messages));
  Family(text, "written_bytes_total", "counter",
         "Bytes appended to the gathered files since the start.", Count(gather.bytesWritten));
  Family(text, "present_bytes_total", "counter",
         "Bytes of messages taken again whose bytes were there already, not written twice.",
         Count(gather.bytesPresent));
  Family(text, "open_files", "gauge", "Gathered files not finished yet.", Count(gather.filesOpen));
  Family(text, "finished_files_total", "counter",
         "Gathered files finished (.ip to .dat) since the start.", Count(gather.filesFinished));
  Family(text, "held_messages", "gauge",
         "Messages beyond their file's end, waiting for the bytes before them.",
         Count(gather.held));
  Family(text, "consumer_pending_messages", "gauge",
         "Messages the consumer has still to deliver, as the last one said.",
         Count(gather.pending));
  Family(text, "newest_write_timestamp_seconds", "gauge",
         "When the newest byte was written to a gathered file; 0 before any.",
         Time(gather.newestWrite));
  Family(text, "connected", "gauge",
         "1 while the last round with the NATS servers succeeded; 0 before the first and during "
         "an outage.",
         gather.connected ? "1" : "0");
  Family(text, "failures_total", "counter",
         "Rounds with the NATS servers that failed since the start.", Count(gather.failures));
  Family(text, "failing_since_timestamp_seconds", "gauge",
         "When the NATS servers began to fail; 0 while they answer.", Time(gather.failingSince));
}

std::optional<GatherStatus> ParseGatherStatus(std::string_view text) {
  GatherStatus gather;
  bool any = false;
  while (!text.empty()) {
    std::string_view line = TakeLine(text);
    if (!line.starts_with(kPrefix))
      continue;
    line.remove_prefix(kPrefix.size());
    const auto space = line.find(' ');
    if (space == std::string_view::npos)
      continue;
    const std::string_view name = line.substr(0, space);
    // strtod needs a terminated string, which a view into the text does not give.
    const std::string value(line.substr(space + 1));
    const double number = std::strtod(value.c_str(), nullptr);
    // Counts pass through a double, exact up to 2^53; a negative or unreadable number gives 0.
    const auto whole = static_cast<std::uint64_t>(std::max(0.0, number));
    // Set before the name is looked at: one line with the prefix and a space is enough for a
    // result, even if no field takes its value.
    any = true;
    if (name == "messages_total")
      gather.messages = whole;
    else if (name == "written_bytes_total")
      gather.bytesWritten = whole;
    else if (name == "present_bytes_total")
      gather.bytesPresent = whole;
    else if (name == "open_files")
      gather.filesOpen = whole;
    else if (name == "finished_files_total")
      gather.filesFinished = whole;
    else if (name == "held_messages")
      gather.held = whole;
    else if (name == "consumer_pending_messages")
      gather.pending = whole;
    else if (name == "newest_write_timestamp_seconds")
      gather.newestWrite = number;
    else if (name == "connected")
      gather.connected = number != 0;
    else if (name == "failures_total")
      gather.failures = whole;
    else if (name == "failing_since_timestamp_seconds")
      gather.failingSince = number;
  }
  if (!any)
    return std::nullopt;
  // A family the text lacks leaves its field at the default, 0 or false.
  return gather;
}

void AddGatherVerdict(const GatherStatus& gather, double now, StatusVerdict& verdict) {
  verdict.text +=
      "\nGATHERING  CONNECTED  MESSAGES  WRITTEN BYTES  OPEN  FINISHED  HELD  "
      "PENDING  NEWEST WRITE\n";
  char row[256];
  // The widths follow the headings above, so the two change together. The temporary string behind
  // c_str() lives until the end of this full expression, when snprintf has already read it.
  std::snprintf(row, sizeof row, "           %-9s  %8llu  %13llu  %4llu  %8llu  %4llu  %7llu  %s\n",
                gather.connected ? "yes" : "no", static_cast<unsigned long long>(gather.messages),
                static_cast<unsigned long long>(gather.bytesWritten),
                static_cast<unsigned long long>(gather.filesOpen),
                static_cast<unsigned long long>(gather.filesFinished),
                static_cast<unsigned long long>(gather.held),
                static_cast<unsigned long long>(gather.pending),
                gather.newestWrite > 0 ? (Span(now - gather.newestWrite) + " ago").c_str() : "-");
  verdict.text += row;
  // Strictly longer than the grace: with failingSince at 1000, a `now` of 1120 is still within it
  // and 1121 is not. Without the test for 0 the span would count from 1970.
  const bool failing = gather.failingSince > 0 && now - gather.failingSince > kGatherFailingGrace;
  if (!failing) {
    verdict.text += gather.failingSince > 0
                        ? "Gathering has been failing for " + Span(now - gather.failingSince) +
                              ", not yet longer than " + Span(kGatherFailingGrace) + ".\n"
                        : "Gathering from the NATS servers works.\n";
    return;
  }
  verdict.text += "Gathering has been failing for " + Span(now - gather.failingSince) +
                  ", longer than " + Span(kGatherFailingGrace) + ".\n";
  // Only a 0 is raised; an exit status set for another reason keeps its number.
  if (verdict.exitStatus == 0)
    verdict.exitStatus = 1;
}

}  // namespace pbx
