// What a reload finds changed: a table of edits to one settings file, each
// with the sites and keys it must name, and none it must not.
#include "config/settings_change.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/loaded_settings.hpp"
#include "settings_file.hpp"

namespace pbx {
namespace {

using Numbers = std::vector<std::int16_t>;
using Keys = std::vector<std::string>;

// The edits below look for pieces of this text and of kSites, such as "5005" or "max_count=0", so
// rewording either one means adjusting the cases too.
const std::string kService =
    "[TCP Server Service]\nfile_interval=600\nlocal_port=5005\nmax_count=0\n";
// One site for each kind of edit: 1 is plain TCP, 2 has an option, 3 is UDP, 4 dials out and logs
// in, 5 is shared by a TCP and a UDP entry, and 6 is serial. The login section stands last, which
// WithSites relies on.
const std::string kSites =
    "[Sites]\n"
    "1=10.0.0.1\n"
    "2=10.0.0.2,silence=60\n"
    "3=10.0.0.3,udp\n"
    "4=10.0.0.4,dial=1752,login=desk\n"
    "5=10.0.0.5\n"
    "5=10.0.0.55,udp\n"
    "6=serial:/dev/ttyS0,baud=1200\n"
    "[Login desk]\n1=expect:Login:\n2=send:SMDR\\r\n";

// The reader is destroyed on return, so the result must stand without it. An unusable file is
// reported with its first refusal but does not stop the test, so a mistyped case shows this
// failure next to those of the comparison. The lookup answers "pw" to whatever secret is asked
// for.
LoadedSettings Load(const std::string& text) {
  testing::SettingsFile file(text);
  LoadedSettings loaded =
      LoadSettings(*file.reader, {"host", [](std::string_view) { return "pw"; }, true});
  EXPECT_TRUE(loaded.Usable()) << (loaded.refused.empty() ? "" : loaded.refused.front().what());
  return loaded;
}

// The cases fill the fields by position, which is why they hold runs of {}. A field left out
// expects no change of that kind, so each case also checks that nothing else is reported. The
// lists are compared in order, not as sets.
struct ChangeCase {
  const char* name;
  std::string text;  // the file read anew
  Numbers added{};
  Numbers removed{};
  Numbers replaced{};
  Numbers retuned{};
  Keys keys{};
  bool localPort = false;
  bool forward = false;
};

// Shows a failed case by its name instead of its whole file text.
void PrintTo(const ChangeCase& c, std::ostream* out) {
  *out << c.name;
}

class CompareSettingsTable : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(CompareSettingsTable, NamesWhatChangedAndNothingElse) {
  const ChangeCase& c = GetParam();
  const LoadedSettings running = Load(kService + kSites);
  const LoadedSettings next = Load(c.text);
  // The direction matters: the running settings come first. Swapped, a site that is new in the
  // file would be reported as removed.
  const SettingsChange change = CompareSettings(running, next);
  EXPECT_EQ(change.added, c.added);
  EXPECT_EQ(change.removed, c.removed);
  EXPECT_EQ(change.replaced, c.replaced);
  EXPECT_EQ(change.retuned, c.retuned);
  EXPECT_EQ(change.keys, c.keys);
  EXPECT_EQ(change.localPort, c.localPort);
  EXPECT_EQ(change.forward, c.forward);
  // The local port is not listed here because it also appears in keys as local_port, which already
  // makes the change non-empty. The forwarder has a flag but no key name, so it has to be asked
  // for separately.
  EXPECT_EQ(change.Empty(), c.added.empty() && c.removed.empty() && c.replaced.empty() &&
                                c.retuned.empty() && c.keys.empty() && !c.forward);
}

// Replaces the first match only, so `from` must be long enough to hit the intended place first. If
// `from` does not occur, find gives npos and replace throws std::out_of_range, so a stale case
// fails instead of comparing an unedited file.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// `sites` with `lines` added at the end of [Sites].
std::string WithSites(const std::string& sites, const std::string& lines) {
  // The lines go in front of the login header, since after it they would be read as login steps.
  // They must end in a newline, or the header would join the last of them.
  return Replaced(sites, "[Login desk]", lines + "[Login desk]");
}

// The cases draw the line between a site that is replaced and one that is only retuned. A new
// address, protocol, dial port, login step or serial line setting replaces it; silence, framing
// and lowercase retune it. SerialDefaultWrittenOut shows the border: data_bits=8 written out
// leaves the line at 1200 8N1, so the site is retuned and not replaced. Case names become test
// names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Edits, CompareSettingsTable,
    ::testing::Values(
        // Nothing that a reload would act on.
        ChangeCase{"Unchanged", kService + kSites},
        ChangeCase{"CommentsAndBlankLinesOnly", "; edited\n" + kService + "\n" + kSites},
        ChangeCase{"SiteLinesReordered",
                   kService + Replaced(kSites, "1=10.0.0.1\n2=10.0.0.2,silence=60\n",
                                       "2=10.0.0.2,silence=60\n1=10.0.0.1\n")},
        // Sites by number.
        ChangeCase{"TwoAddedOneRemoved",
                   kService + WithSites(Replaced(kSites, "1=10.0.0.1\n", ""),
                                        "51=10.0.0.51\n52=10.0.0.52,udp\n"),
                   {51, 52},
                   {1}},
        ChangeCase{
            "AddressChanged", kService + Replaced(kSites, "1=10.0.0.1", "1=10.0.9.1"), {}, {}, {1}},
        ChangeCase{"TcpBecomesUdp",
                   kService + Replaced(kSites, "1=10.0.0.1", "1=10.0.0.1,udp"),
                   {},
                   {},
                   {1}},
        ChangeCase{
            "DialPortChanged", kService + Replaced(kSites, "dial=1752", "dial=1753"), {}, {}, {4}},
        ChangeCase{"LoginStepsChanged", kService + Replaced(kSites, "SMDR", "CDR"), {}, {}, {4}},
        ChangeCase{"AnEntryOfASharedNumberGone",
                   kService + Replaced(kSites, "5=10.0.0.55,udp\n", ""),
                   {},
                   {},
                   {5}},
        ChangeCase{"SilenceChanged",
                   kService + Replaced(kSites, "silence=60", "silence=90"),
                   {},
                   {},
                   {},
                   {2}},
        ChangeCase{"FramingAdded",
                   kService + Replaced(kSites, "1=10.0.0.1", "1=10.0.0.1,framing=line"),
                   {},
                   {},
                   {},
                   {1}},
        ChangeCase{"LowercaseOnAUdpEntryOfASharedNumber",
                   kService + Replaced(kSites, "5=10.0.0.55,udp", "5=10.0.0.55,udp,lowercase=0"),
                   {},
                   {},
                   {},
                   {5}},
        // A serial site's port is opened anew for other line settings.
        ChangeCase{"SerialBaudChanged",
                   kService + Replaced(kSites, "baud=1200", "baud=9600"),
                   {},
                   {},
                   {6}},
        ChangeCase{"SerialParityAdded",
                   kService + Replaced(kSites, "baud=1200", "baud=1200,parity=even"),
                   {},
                   {},
                   {6}},
        ChangeCase{"SerialPortChanged",
                   kService + Replaced(kSites, "/dev/ttyS0", "/dev/ttyUSB0"),
                   {},
                   {},
                   {6}},
        ChangeCase{"SerialDefaultWrittenOut",
                   kService + Replaced(kSites, "baud=1200", "baud=1200,data_bits=8"),
                   {},
                   {},
                   {},
                   {6}},
        ChangeCase{"SerialSilenceChanged",
                   kService + Replaced(kSites, "baud=1200", "baud=1200,silence=600"),
                   {},
                   {},
                   {},
                   {6}},
        // Keys by name.
        ChangeCase{"IntervalAndCountChanged",
                   Replaced(Replaced(kService, "file_interval=600", "file_interval=60"),
                            "max_count=0", "max_count=50") +
                       kSites,
                   {},
                   {},
                   {},
                   {},
                   {"file_interval", "max_count"}},
        ChangeCase{"AKeyAddedAndFraming",
                   kService + "status_interval=5\nframing=line\n" + kSites,
                   {},
                   {},
                   {},
                   {},
                   {"status_interval", "framing"}},
        ChangeCase{"LoginTimeout",
                   kService + "login_timeout=30\n" + kSites,
                   {},
                   {},
                   {},
                   {},
                   {"login_timeout"}},
        ChangeCase{"LocalPort",
                   Replaced(kService, "5005", "5006") + kSites,
                   {},
                   {},
                   {},
                   {},
                   {"local_port"},
                   true},
        ChangeCase{"ForwardAdded",
                   kService + kSites + "[Forward]\nnats_servers=nats://10.0.0.9:4222\n",
                   {},
                   {},
                   {},
                   {},
                   {},
                   false,
                   true},
        // Everything at once, each named once.
        ChangeCase{"Mixed",
                   Replaced(kService, "max_count=0", "max_count=9") +
                       WithSites(Replaced(Replaced(kSites, "3=10.0.0.3,udp\n", ""), "1=10.0.0.1",
                                          "1=10.0.0.1,lowercase=0"),
                                 "7=10.0.0.7\n"),
                   {7},
                   {3},
                   {},
                   {1},
                   {"max_count"}}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

TEST(KeepForRestart, TheNextReloadStillSeesThePortAndTheForwarderThatRun) {
  const LoadedSettings running = Load(kService + kSites);
  LoadedSettings next = Load(Replaced(kService, "5005", "5006") + "max_count=3\n" + kSites +
                             "[Forward]\nnats_servers=nats://10.0.0.9:4222\n");
  const SettingsChange change = CompareSettings(running, next);
  // The rest of the test means something only if both changes were seen, hence the stop here.
  ASSERT_TRUE(change.localPort && change.forward);
  EXPECT_GT(change.localPortLine, 0);
  EXPECT_GT(change.forwardLine, 0);
  // Changes `next` in place. The port goes back from 5006 to the running 5005, and the new
  // forwarder is dropped because `running` has none. `next` then describes what really runs and
  // serves as the base of the next comparison.
  KeepForRestart(next, running, change);
  EXPECT_EQ(next.settings.localPort, 5005);
  EXPECT_FALSE(next.forward.has_value());
  // Compared again, only what was applied has changed; the same file read
  // once more still asks for a restart.
  const SettingsChange again =
      CompareSettings(next, Load(Replaced(kService, "5005", "5006") + "max_count=3\n" + kSites +
                                 "[Forward]\nnats_servers=nats://10.0.0.9:4222\n"));
  // The file still says 5006 while the kept settings say 5005, so the difference is found again.
  // Had `next` kept the values from the file, the second comparison would find nothing and the
  // pending restart would be forgotten.
  EXPECT_TRUE(again.localPort);
  EXPECT_TRUE(again.forward);
  // The forwarder adds no name to the keys; its flag alone reports it.
  EXPECT_EQ(again.keys, Keys{"local_port"});
}

TEST(ChangeText, NamesSitesByNumberAndKeysByNameNeverAValue) {
  const LoadedSettings running = Load(kService + kSites);
  const LoadedSettings next = Load(
      Replaced(kService, "max_count=0", "max_count=9") +
      WithSites(Replaced(Replaced(kSites, "3=10.0.0.3,udp\n", ""), "SMDR", "CDR"), "7=10.0.0.7\n"));
  // The edit of site 4 lies in its login section, from SMDR to CDR, and is reported under the
  // number of the site that uses it. Neither the login text nor the new 9 of max_count may appear.
  EXPECT_EQ(ChangeText(CompareSettings(running, next), "/etc/p.ini"),
            "Settings reloaded from /etc/p.ini: sites added: 7; sites removed: 3; sites changed: "
            "4; keys changed: max_count.");
  // Settings compared with themselves give the empty change, which has a sentence of its own.
  EXPECT_EQ(ChangeText(CompareSettings(running, running), "/etc/p.ini"),
            "Settings reloaded from /etc/p.ini: nothing changed.");
}

}  // namespace
}  // namespace pbx
