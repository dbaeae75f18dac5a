/*
 * Feeds short settings files to the site table and to the readers of health and framing settings,
 * and compares either the values stored or the exact text of the refusal. Most tests walk a table
 * of cases: a line is written to a fresh file, the table is built, and the first refusal comes
 * back as an exception whose description is compared. Site options are checked in two layers, the
 * form of each value and then how the options of one site go together. Error texts are compared to
 * the letter, so rewording a message means changing the cases here.
 */
#include "config/site_options.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/health_settings.hpp"
#include "config/site_table.hpp"
#include "core/run_time_error.hpp"
#include "settings_file.hpp"

namespace pbx {
namespace {

using testing::BuildSitesOrThrow;
using testing::SettingsFile;

// Builds the site table of a section "Sites" holding `line`: the error
// text of the refusal, nothing when the line is taken.
std::optional<std::string> BuildOneLine(const char* line, SiteTable& table) {
  // Works on one line at a time, so an error can come from that line alone. The file and its
  // reader are gone on return; what the caller inspects afterwards is held by `table`.
  SettingsFile file(std::string("[Sites]\n") + line + "\n");
  try {
    // The table is built to its end before the first refusal is thrown, so the caller can still
    // see in `table` what was kept after an error.
    BuildSitesOrThrow(*file.reader, table);
  } catch (const RunTimeError& e) {
    // A refused line carries this one error number whatever the cause; the cases tell causes apart
    // by the text.
    EXPECT_EQ(e.Number(), RunTimeError::kSystemError);
    return std::string(e.Description());
  }
  return std::nullopt;
}

// For `silence`, nullopt means that the site has no such option, which differs from a written 0.
// In a case with an error, `silence` and `udp` are not compared.
struct OptionCase {
  const char* line;  // of the section "Sites"
  std::optional<std::int32_t> silence;
  bool udp;
  std::optional<std::string> error = std::nullopt;
};

// Blanks around a name and its value are dropped, so " silence = 60 " gives 60, but names are
// matched with their case: Silence is unknown. The largest value is 2147483647, and one more is
// refused. An option given twice is refused at its second mention, which is why the text shows
// silence=2. The site number is quoted as written, 012 and not 12, and "=10" counts as an option
// with an empty name.
const OptionCase kOptionCases[] = {
    // No option: the site reads as it always has.
    {"12=10.1.2.3", std::nullopt, false},
    {"12=10.1.2.3,udp", std::nullopt, true},
    // Options follow the address, or "udp"; "udp" is still exactly the second part.
    {"12=10.1.2.3,silence=1800", 1800, false},
    {"13=10.1.2.4,udp,silence=7200", 7200, true},
    {"13=10.1.2.4,silence=7200,udp", 7200, false},
    {"13=10.1.2.4,silence=0", 0, false},
    {"13=10.1.2.4, silence = 60 ", 60, false},
    {"13=10.1.2.4,silence=2147483647", 2147483647, false},
    // Parts without "=" are ignored as before.
    {"13=10.1.2.4,tcp,silence=5", 5, false},
    {"13=10.1.2.4,udp,x,silence=5", 5, true},
    {"13=10.1.2.4,,silence=5,", 5, false},

    // Unknown names and malformed values are refused, naming the site as written.
    {"12=10.1.2.3,silence=abc", std::nullopt, false, "Invalid option for site 12: silence=abc"},
    {"12=10.1.2.3,silence=", std::nullopt, false, "Invalid option for site 12: silence="},
    {"12=10.1.2.3,silence=-5", std::nullopt, false, "Invalid option for site 12: silence=-5"},
    {"12=10.1.2.3,silence=1.5", std::nullopt, false, "Invalid option for site 12: silence=1.5"},
    {"12=10.1.2.3,silence=2147483648", std::nullopt, false,
     "Invalid option for site 12: silence=2147483648"},
    {"12=10.1.2.3,silence=1,silence=2", std::nullopt, false,
     "Invalid option for site 12: silence=2"},
    {"012=10.1.2.3,Silence=10", std::nullopt, false, "Unknown option for site 012: Silence=10"},
    {"12=10.1.2.3,udp,=10", std::nullopt, false, "Unknown option for site 12: =10"},
    {"12=10.1.2.3,framed=line", std::nullopt, false, "Unknown option for site 12: framed=line"},
};

TEST(SiteOptions, AreTheNamedPartsAfterTheAddress) {
  for (const auto& c : kOptionCases) {
    SCOPED_TRACE(::testing::Message() << "line=\"" << c.line << "\"");
    SiteTable table;
    // For a line that is taken, both sides are nullopt, so this one check covers success and
    // failure.
    EXPECT_EQ(BuildOneLine(c.line, table), c.error);
    if (c.error) {
      // A refused entry is not stored, so it gets no socket.
      EXPECT_TRUE(table.byAddress.empty());
      EXPECT_TRUE(table.entries.empty());
      continue;
    }
    // Stops the test if the entry is missing, since entries[0] is read next.
    ASSERT_EQ(table.entries.size(), 1u);
    EXPECT_EQ(table.entries[0].options.silence, c.silence);
    EXPECT_EQ(table.entries[0].udp, c.udp);
    // The address is held twice, in the entry and as the key of byAddress, and the two must be the
    // same text.
    EXPECT_EQ(table.entries[0].address, table.byAddress.begin()->first);
  }
}

TEST(SiteOptions, TheAddressIsTheFirstPartWhateverFollows) {
  SettingsFile file("[Sites]\n12=10.1.2.3,silence=1800\n13=10.1.2.4 ,udp,silence=9\n");
  SiteTable table;
  BuildSitesOrThrow(*file.reader, table);
  EXPECT_EQ(table.byAddress.at("10.1.2.3"), "12");
  EXPECT_EQ(table.byAddress.at("10.1.2.4 "), "13");
  ASSERT_EQ(table.entries.size(), 2u);
  EXPECT_EQ(table.entries[1].number, 13);
  EXPECT_EQ(table.entries[1].key, "13");
  EXPECT_EQ(table.entries[1].address, "10.1.2.4 ");
}

// Both lines have an option that would be refused on an entry that is kept, silence=abc by its
// value and nonsense=1 by its name. The number 1000 and the address localhost cause the entries to
// be skipped first, so neither error may appear.
TEST(SiteOptions, AnEntryThatIsSkippedIsNotParsed) {
  // Skipped entries leave no trace, a bad option included.
  SettingsFile file("[Sites]\n1000=10.1.2.3,silence=abc\n5=localhost,nonsense=1\n");
  SiteTable table;
  EXPECT_NO_THROW(BuildSitesOrThrow(*file.reader, table));
  EXPECT_TRUE(table.entries.empty());
}

// When `error` is set, `dial` and `login` are not compared and stay nullopt in the cases.
struct DialCase {
  const char* line;  // of the section "Sites"
  std::optional<std::uint16_t> dial;
  std::optional<std::string> login;
  std::optional<std::string> error = std::nullopt;
};

const DialCase kDialCases[] = {
    {"21=10.1.2.3", std::nullopt, std::nullopt},
    {"21=10.1.2.3,dial=1752", 1752, std::nullopt},
    {"21=10.1.2.3,dial=1,silence=60", 1, std::nullopt},
    {"21=10.1.2.3, dial = 65535 ,login = panasonic ", 65535, "panasonic"},
    {"21=10.1.2.3,login=hello,dial=2300", 2300, "hello"},
    {"21=10.1.2.3,tcp,dial=4000,login=Login Two", 4000, "Login Two"},
    {"21=255.255.255.255,dial=5100", 5100, std::nullopt},

    // A port is a plain number from 1 to 65535, a login a name; each given once.
    {"21=10.1.2.3,dial=0", std::nullopt, std::nullopt, "Invalid option for site 21: dial=0"},
    {"21=10.1.2.3,dial=65536", std::nullopt, std::nullopt,
     "Invalid option for site 21: dial=65536"},
    {"21=10.1.2.3,dial=", std::nullopt, std::nullopt, "Invalid option for site 21: dial="},
    {"21=10.1.2.3,dial=-1752", std::nullopt, std::nullopt,
     "Invalid option for site 21: dial=-1752"},
    {"21=10.1.2.3,dial=17a", std::nullopt, std::nullopt, "Invalid option for site 21: dial=17a"},
    {"21=10.1.2.3,dial=1752,dial=1752", std::nullopt, std::nullopt,
     "Invalid option for site 21: dial=1752"},
    {"21=10.1.2.3,dial=1752,login=", std::nullopt, std::nullopt,
     "Invalid option for site 21: login="},
    {"21=10.1.2.3,dial=1752,login=a,login=b", std::nullopt, std::nullopt,
     "Invalid option for site 21: login=b"},
    {"21=10.1.2.3,Dial=1752", std::nullopt, std::nullopt, "Unknown option for site 21: Dial=1752"},

    // How the options go together is the table's rule: a dial-out site is TCP
    // to an address in digits, and only it logs in.
    {"21=10.1.2.3,udp,dial=1752", std::nullopt, std::nullopt,
     "Invalid option for site 21: dial=1752 (a dial-out site is never UDP)"},
    {"21=10.1.2.3,udp,login=panasonic", std::nullopt, std::nullopt,
     "Invalid option for site 21: login=panasonic (only a dial-out site, with dial=PORT, logs "
     "in)"},
    {"21=10.1.2.3,silence=5, login=panasonic", std::nullopt, std::nullopt,
     "Invalid option for site 21:  login=panasonic (only a dial-out site, with dial=PORT, logs "
     "in)"},
    {"21=pbx.branch.example.com,dial=1752", std::nullopt, std::nullopt,
     "Invalid option for site 21: dial=1752 (the address \"pbx.branch.example.com\" is no IPv4 "
     "address in digits, such as 10.1.2.3, to connect to)"},
    {"21=a.b.c.d,dial=1752", std::nullopt, std::nullopt,
     "Invalid option for site 21: dial=1752 (the address \"a.b.c.d\" is no IPv4 address in "
     "digits, such as 10.1.2.3, to connect to)"},
    {"21=10.1.2.3 ,dial=1752", std::nullopt, std::nullopt,
     "Invalid option for site 21: dial=1752 (the address \"10.1.2.3 \" is no IPv4 address in "
     "digits, such as 10.1.2.3, to connect to)"},
    {"21=010.1.2.3,dial=1752", std::nullopt, std::nullopt,
     "Invalid option for site 21: dial=1752 (the address \"010.1.2.3\" is no IPv4 address in "
     "digits, such as 10.1.2.3, to connect to)"},
    {"21=10.1.2.256,dial=1752", std::nullopt, std::nullopt,
     "Invalid option for site 21: dial=1752 (the address \"10.1.2.256\" is no IPv4 address in "
     "digits, such as 10.1.2.3, to connect to)"},
};

TEST(SiteOptions, DialAndLoginMakeADialOutSite) {
  for (const auto& c : kDialCases) {
    SCOPED_TRACE(::testing::Message() << "line=\"" << c.line << "\"");
    SiteTable table;
    // The file has no login section, yet lines with login=panasonic are taken: the table stores
    // the name without looking for the section.
    EXPECT_EQ(BuildOneLine(c.line, table), c.error);
    if (c.error) {
      // A refused line must leave neither an address nor an entry behind, also when each option is
      // well formed and only their combination is wrong.
      EXPECT_TRUE(table.byAddress.empty());
      EXPECT_TRUE(table.entries.empty());
      continue;
    }
    ASSERT_EQ(table.entries.size(), 1u);
    EXPECT_EQ(table.entries[0].options.dial, c.dial);
    EXPECT_EQ(table.entries[0].options.login, c.login);
    // A dial-out site is a TCP site, with its socket.
    EXPECT_FALSE(table.entries[0].udp);
  }
}

TEST(IsDottedQuad, TakesOnlyFourPlainNumbersUpTo255) {
  for (const char* text : {"0.0.0.0", "10.1.2.3", "127.0.0.21", "255.255.255.255"})
    EXPECT_TRUE(IsDottedQuad(text)) << text;
  for (const char* text :
       {"", "...", "10.1.2", "10.1.2.3.4", "10.1.2.", ".10.1.2", "1.2.3.256", "01.2.3.4",
        "1.2.3.00", " 1.2.3.4", "1.2.3.4 ", "1.2.+3.4", "1.2.3.a", "1..2.3", "1000.2.3.4"}) {
    EXPECT_FALSE(IsDottedQuad(text)) << text;
  }
}

// Blanks and tabs around the number are dropped, but the rest must be digits: a plus sign, an
// exponent or a unit gives nullopt. 2147483647 is the largest value a signed 32-bit number holds,
// and one more is refused instead of wrapping. An empty or blank text is no number, not 0.
TEST(ParseSeconds, TakesOnlyPlainWholeNumbers) {
  EXPECT_EQ(ParseSeconds("0"), 0);
  EXPECT_EQ(ParseSeconds(" 15\t"), 15);
  EXPECT_EQ(ParseSeconds("2147483647"), 2147483647);
  for (const char* text : {"", " ", "-1", "+1", "1e3", "1.0", "15s", "2147483648", "&H10"}) {
    EXPECT_EQ(ParseSeconds(text), std::nullopt) << "text=\"" << text << "\"";
  }
}

// `statusFile` has three states: nullopt when the key is missing, an empty text when the file is
// turned off, and otherwise a path. `finishedFilesWarning` follows `error`, so a case that sets it
// must write std::nullopt for the error first.
struct HealthCase {
  const char* lines;  // of the section "TCP Server Service"
  std::int32_t silence;
  std::optional<std::string> statusFile;
  std::int32_t statusInterval;
  std::int32_t keepalive;
  std::optional<std::string> error = std::nullopt;
  std::int32_t finishedFilesWarning = 0;
};

// Zero is a legal value for silence_interval and keepalive_interval but not for status_interval,
// which falls back to 15 only when it is missing or empty. In the cases with an error the other
// values are placeholders and are not compared.
const HealthCase kHealthCases[] = {
    // None of the keys: warnings and keep-alive off, the status file by default.
    {"", 0, std::nullopt, 15, 0},
    {"file_interval=5\n", 0, std::nullopt, 15, 0},
    {"silence_interval=1800\nstatus_interval=60\nkeepalive_interval=120\n"
     "finished_files_warning=10000\n",
     1800, std::nullopt, 60, 120, std::nullopt, 10000},
    {"status_file=/var/lib/node_exporter/pbx.prom\n", 0, "/var/lib/node_exporter/pbx.prom", 15, 0},
    // An empty status_file turns the file off; other empty keys keep their defaults.
    {"status_file=\nsilence_interval=\nstatus_interval=\n", 0, "", 15, 0},
    {"silence_interval=0\nkeepalive_interval=0\n", 0, std::nullopt, 15, 0},

    {"silence_interval=abc\n", 0, std::nullopt, 15, 0, "Invalid value for silence_interval: abc"},
    {"silence_interval=-1\n", 0, std::nullopt, 15, 0, "Invalid value for silence_interval: -1"},
    {"status_interval=0\n", 0, std::nullopt, 15, 0, "Invalid value for status_interval: 0"},
    {"keepalive_interval=1.5\n", 0, std::nullopt, 15, 0,
     "Invalid value for keepalive_interval: 1.5"},
    {"finished_files_warning=many\n", 0, std::nullopt, 15, 0,
     "Invalid value for finished_files_warning: many"},
};

TEST(ReadHealthSettings, ReadsTheOptionalKeys) {
  for (const auto& c : kHealthCases) {
    SCOPED_TRACE(::testing::Message() << "lines=\"" << c.lines << "\"");
    SettingsFile file(std::string("[TCP Server Service]\n") + c.lines);
    // Fresh settings for each case, so that the defaults expected for missing keys cannot be left
    // over from the case before.
    HealthSettings settings;
    std::optional<std::string> error;
    try {
      ReadHealthSettings(*file.reader, settings);
    } catch (const RunTimeError& e) {
      error = std::string(e.Description());
    }
    EXPECT_EQ(error, c.error);
    // After a refusal the test makes no claim about what the fields hold.
    if (c.error)
      continue;
    EXPECT_EQ(settings.silenceInterval, c.silence);
    EXPECT_EQ(settings.statusFile, c.statusFile);
    EXPECT_EQ(settings.statusInterval, c.statusInterval);
    EXPECT_EQ(settings.keepaliveInterval, c.keepalive);
    EXPECT_EQ(settings.finishedFilesWarning, c.finishedFilesWarning);
  }
}

}  // namespace
}  // namespace pbx

namespace pbx {
namespace {

// `sites` lists a framing and a lowercase flag per site, and is left empty where an error is
// expected.
struct FramingCase {
  const char* file;                // the settings file
  std::vector<SiteFraming> sites;  // each site's framing, in file order
  std::optional<std::string> error = std::nullopt;
};

TEST(Framing, TheServiceWideKeysAndEachSitesOptions) {
  constexpr Framing kChunk = Framing::kChunk;
  constexpr Framing kLine = Framing::kLine;
  // The two settings are inherited one by one. With framing=line and lowercase=0 for the service,
  // site 12 gets both; site 13 changes the framing to chunk and keeps lowercase off; site 14 keeps
  // line and turns lowercase on. An empty value means the default in the service section but is
  // refused as a site option. Service values are trimmed, so " line " is taken, yet they must
  // match in case.
  const FramingCase cases[] = {
      // Without the keys every site frames in chunks and lower-cases.
      {"[Sites]\n12=10.1.2.3\n13=10.1.2.4,udp\n", {{kChunk, true}, {kChunk, true}}},
      {"[TCP Server Service]\nframing=\nlowercase= \n[Sites]\n12=10.1.2.3\n", {{kChunk, true}}},
      // A site's options refine the service-wide keys, after "udp" too.
      {"[Sites]\n12=10.1.2.3,framing=line\n13=10.1.2.4,udp,framing=line\n14=10.1.2.5\n",
       {{kLine, true}, {kLine, true}, {kChunk, true}}},
      {"[TCP Server Service]\nframing = line \nlowercase=0\n[Sites]\n12=10.1.2.3\n"
       "13=10.1.2.4,framing=chunk\n14=10.1.2.5,udp,lowercase=1,silence=5\n",
       {{kLine, false}, {kChunk, false}, {kLine, true}}},
      {"[Sites]\n12=10.1.2.3,lowercase=0\n", {{kChunk, false}}},
      // Values are exact, and an option is given once.
      {"[TCP Server Service]\nframing=Line\n[Sites]\n", {}, "Invalid value for framing: Line"},
      {"[TCP Server Service]\nframing=lines\n[Sites]\n", {}, "Invalid value for framing: lines"},
      {"[TCP Server Service]\nlowercase=yes\n[Sites]\n", {}, "Invalid value for lowercase: yes"},
      {"[TCP Server Service]\nlowercase=2\n[Sites]\n", {}, "Invalid value for lowercase: 2"},
      {"[Sites]\n12=10.1.2.3,framing=LINE\n", {}, "Invalid option for site 12: framing=LINE"},
      {"[Sites]\n12=10.1.2.3,framing=\n", {}, "Invalid option for site 12: framing="},
      {"[Sites]\n12=10.1.2.3,lowercase=off\n", {}, "Invalid option for site 12: lowercase=off"},
      {"[Sites]\n12=10.1.2.3,framing=line,framing=line\n",
       {},
       "Invalid option for site 12: framing=line"},
      {"[Sites]\n12=10.1.2.3,Framing=line\n", {}, "Unknown option for site 12: Framing=line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "file=\"" << c.file << "\"");
    SettingsFile file(c.file);
    SiteFraming global;
    SiteTable table;
    std::optional<std::string> error;
    try {
      // The service keys are read first, so an error in them ends the case before the sites are
      // looked at. Both steps share one try block because a case expects one error at most.
      ReadFramingSettings(*file.reader, global);
      BuildSitesOrThrow(*file.reader, table);
    } catch (const RunTimeError& e) {
      EXPECT_EQ(e.Number(), RunTimeError::kSystemError);
      error = std::string(e.Description());
    }
    EXPECT_EQ(error, c.error);
    if (c.error)
      continue;
    // An entry holds only what its own line says. The service values are merged in here, after the
    // table is built, so building it does not depend on `global`.
    std::vector<SiteFraming> framings;
    for (const SiteEntry& entry : table.entries)
      framings.push_back(entry.options.FramingWithin(global));
    // Compares whole lists, so a missing or an extra site fails as well as a wrong framing.
    EXPECT_EQ(framings, c.sites);
  }
}

}  // namespace
}  // namespace pbx

namespace pbx {
namespace {

// A case has either line settings or an error. The test dereferences `line_settings` when there is
// no error, so a case with neither would be undefined behaviour.
struct SerialCase {
  const char* line;  // of the section "Sites"
  std::optional<SerialLine> line_settings;
  std::optional<std::string> error = std::nullopt;
};

// The values are given in the order of the fields of SerialLine, which the braces fill by
// position. Reordering those fields would put values into the wrong ones.
SerialLine Line(std::uint32_t baud, std::uint8_t dataBits, Parity parity, std::uint8_t stopBits,
                FlowControl flow = FlowControl::kNone) {
  return {baud, dataBits, parity, stopBits, flow};
}

// The limits are tried from both sides: baud 50 and 4000000 are taken, 49 and 4000001 refused, and
// of the data bits 7 passes while 6 and 9 do not. What a line leaves out keeps its default, so
// parity=odd,baud=2400,stop_bits=2 still has 8 data bits. A port of blanks counts as no port. The
// address is quoted with its blank, hence the two blanks after "serial:" in that text.
const SerialCase kSerialCases[] = {
    // A port alone gives 9600 8N1 without flow control.
    {"3=serial:/dev/ttyUSB0", Line(9600, 8, Parity::kNone, 1)},
    {"3=serial:COM3", Line(9600, 8, Parity::kNone, 1)},
    {"3=serial:\\\\.\\COM12", Line(9600, 8, Parity::kNone, 1)},
    {"3=serial:/dev/serial/by-id/usb-FTDI_FT232R-if00-port0", Line(9600, 8, Parity::kNone, 1)},
    // The common settings of exchanges' ports, each in any order and with blanks.
    {"3=serial:/dev/ttyS0,baud=1200,data_bits=7,parity=even", Line(1200, 7, Parity::kEven, 1)},
    {"3=serial:/dev/ttyS0,parity=odd,baud=2400,stop_bits=2", Line(2400, 8, Parity::kOdd, 2)},
    {"3=serial:/dev/ttyS0, baud = 19200 , flow = rtscts ",
     Line(19200, 8, Parity::kNone, 1, FlowControl::kRtsCts)},
    {"3=serial:/dev/ttyS0,flow=xonxoff,baud=115200",
     Line(115200, 8, Parity::kNone, 1, FlowControl::kXonXoff)},
    {"3=serial:/dev/ttyS0,baud=50,framing=line", Line(50, 8, Parity::kNone, 1)},
    {"3=serial:/dev/ttyS0,baud=4000000,silence=60", Line(4000000, 8, Parity::kNone, 1)},

    // Values out of their range, malformed, or given twice.
    {"3=serial:/dev/ttyS0,baud=49", std::nullopt, "Invalid option for site 3: baud=49"},
    {"3=serial:/dev/ttyS0,baud=4000001", std::nullopt, "Invalid option for site 3: baud=4000001"},
    {"3=serial:/dev/ttyS0,baud=", std::nullopt, "Invalid option for site 3: baud="},
    {"3=serial:/dev/ttyS0,baud=9600.5", std::nullopt, "Invalid option for site 3: baud=9600.5"},
    {"3=serial:/dev/ttyS0,baud=9600,baud=9600", std::nullopt,
     "Invalid option for site 3: baud=9600"},
    {"3=serial:/dev/ttyS0,data_bits=6", std::nullopt, "Invalid option for site 3: data_bits=6"},
    {"3=serial:/dev/ttyS0,data_bits=9", std::nullopt, "Invalid option for site 3: data_bits=9"},
    {"3=serial:/dev/ttyS0,parity=mark", std::nullopt, "Invalid option for site 3: parity=mark"},
    {"3=serial:/dev/ttyS0,parity=Even", std::nullopt, "Invalid option for site 3: parity=Even"},
    {"3=serial:/dev/ttyS0,stop_bits=1.5", std::nullopt, "Invalid option for site 3: stop_bits=1.5"},
    {"3=serial:/dev/ttyS0,stop_bits=0", std::nullopt, "Invalid option for site 3: stop_bits=0"},
    {"3=serial:/dev/ttyS0,flow=hardware", std::nullopt, "Invalid option for site 3: flow=hardware"},
    {"3=serial:/dev/ttyS0,Baud=9600", std::nullopt, "Unknown option for site 3: Baud=9600"},

    // How the options go together: a serial site is never UDP nor dialled, and
    // only it has line settings.
    {"3=serial:/dev/ttyS0,udp", std::nullopt,
     "Invalid option for site 3: udp (a serial site is never UDP)"},
    {"3=serial:/dev/ttyS0,dial=1752", std::nullopt,
     "Invalid option for site 3: dial=1752 (a serial site is never dialled)"},
    {"3=10.1.2.3,baud=9600", std::nullopt,
     "Invalid option for site 3: baud=9600 (only a serial site, serial:PORT, has line "
     "settings)"},
    {"3=10.1.2.3,udp,parity=even", std::nullopt,
     "Invalid option for site 3: parity=even (only a serial site, serial:PORT, has line "
     "settings)"},

    // The port is named, and the site is numbered as a TCP site is.
    {"3=serial:", std::nullopt,
     "Invalid address for site 3: serial: (serial:PORT names the port, such as "
     "serial:/dev/ttyS0 or serial:COM3)"},
    {"3=serial: ,baud=1200", std::nullopt,
     "Invalid address for site 3: serial:  (serial:PORT names the port, such as "
     "serial:/dev/ttyS0 or serial:COM3)"},
    {"0=serial:/dev/ttyS0", std::nullopt,
     "Invalid site for serial port: 0 (a serial site needs a number from 1 to 999, written "
     "plainly, that no other TCP or serial site has)"},
    {"3.0=serial:/dev/ttyS0", std::nullopt,
     "Invalid site for serial port: 3.0 (a serial site needs a number from 1 to 999, written "
     "plainly, that no other TCP or serial site has)"},
};

TEST(SiteOptions, SerialSitesTakeTheirLineSettings) {
  for (const auto& c : kSerialCases) {
    SCOPED_TRACE(::testing::Message() << "line=\"" << c.line << "\"");
    SiteTable table;
    EXPECT_EQ(BuildOneLine(c.line, table), c.error);
    if (c.error) {
      // A refused serial line leaves no entry behind, whether its address, its number or an option
      // was at fault.
      EXPECT_TRUE(table.entries.empty());
      continue;
    }
    ASSERT_EQ(table.entries.size(), 1u);
    const SiteEntry& site = table.entries[0];
    EXPECT_FALSE(site.udp);
    EXPECT_FALSE(site.options.dial);
    // The address keeps its "serial:" form in the entry, and this form alone tells a serial site
    // from the others.
    EXPECT_TRUE(SerialPortOf(site.address));
    // Compares the settings with the defaults filled in, not just the options written on the line.
    EXPECT_EQ(site.options.Line(), *c.line_settings);
  }
}

// The order of the lines decides which one is refused and how: a serial line after a TCP line is
// told that its number is taken, while a TCP line after a serial one gets "Socket element 3 exists
// already". One port under two numbers is reported as a duplicate address. In each of these cases
// the first line stays, so one entry is kept; a UDP line and a serial line together give two.
TEST(SiteOptions, ASerialSiteSharesItsNumberWithNoOtherStream) {
  const struct {
    const char* lines;
    std::size_t taken;
    std::optional<std::string> error;
  } cases[] = {
      {"3=10.1.2.3\n3=serial:/dev/ttyS0\n", 1,
       "Invalid site for serial port: 3 (a serial site needs a number from 1 to 999, written "
       "plainly, that no other TCP or serial site has)"},
      {"3=serial:/dev/ttyS0\n3=serial:/dev/ttyS1\n", 1,
       "Invalid site for serial port: 3 (a serial site needs a number from 1 to 999, written "
       "plainly, that no other TCP or serial site has)"},
      {"3=serial:/dev/ttyS0\n3=10.1.2.3\n", 1, "Socket element 3 exists already"},
      {"3=serial:/dev/ttyS0\n4=serial:/dev/ttyS0\n", 1,
       "Duplicate IP: serial:/dev/ttyS0 for site 4 and 3"},
      // A UDP site may share the number, as with a TCP site: one stream.
      {"3=10.1.2.3,udp\n3=serial:/dev/ttyS0\n", 2, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    SettingsFile file(std::string("[Sites]\n") + c.lines);
    SiteTable table;
    std::optional<std::string> error;
    try {
      BuildSitesOrThrow(*file.reader, table);
    } catch (const RunTimeError& e) {
      error = std::string(e.Description());
    }
    EXPECT_EQ(error, c.error);
    // Checked after an error as well: a refusal must not remove the entry taken before it.
    EXPECT_EQ(table.entries.size(), c.taken);
  }
}

// The middle part joins data bits, parity letter and stop bits, so 7 bits, even parity and 1 stop
// bit read 7E1. Flow control is added only when there is some. A default SerialLine must give 9600
// 8N1, the same as a site line that names just the port.
TEST(SerialLine, LineTextIsHowPeopleWriteIt) {
  EXPECT_EQ(LineText(SerialLine{}), "9600 8N1");
  EXPECT_EQ(LineText(Line(1200, 7, Parity::kEven, 1)), "1200 7E1");
  EXPECT_EQ(LineText(Line(300, 7, Parity::kOdd, 2, FlowControl::kXonXoff)),
            "300 7O2, flow xonxoff");
  EXPECT_EQ(LineText(Line(19200, 8, Parity::kNone, 1, FlowControl::kRtsCts)),
            "19200 8N1, flow rtscts");
}

}  // namespace
}  // namespace pbx
