/*
 * Runs BuildSiteTable on small settings texts and checks the address map, the highest site number,
 * the sites that need a socket and the refusals. Build holds one settings file and one table: the
 * constructor stores the text, Run fills the table, and the accessors then turn it into plain maps
 * and strings to compare, so Run has to come first. A table of cases covers single entries; the
 * later tests cover merged sections, a missing section or file, and the observer. Refused entries
 * are collected in the table, whereas a missing section is thrown.
 */
#include "config/site_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/setting_error.hpp"
#include "core/run_time_error.hpp"
#include "settings_file.hpp"

namespace pbx {
namespace {

using testing::SettingsFile;
using Table = std::map<std::string, std::string>;
using Lines = std::vector<std::string>;

// A site-table build on a settings file.
struct Build {
  explicit Build(const std::string& text) : file(text) {}
  void Run(SiteTableObserver* observer = nullptr) { BuildSiteTable(*file.reader, table, observer); }
  // Rebuilt as an ordered map, so a comparison does not depend on the order in which byAddress is
  // walked.
  Table Sites() const { return Table(table.byAddress.begin(), table.byAddress.end()); }
  // The TCP sites, each "number key": the sockets a start makes for them.
  Lines Tcp() const {
    Lines tcp;
    // Keeps the order of entries, which lets a case check file order: sites 30, 4 (UDP) and 20
    // give "30 30", "20 20".
    for (const SiteEntry& site : table.entries) {
      if (!site.udp)
        tcp.push_back(std::to_string(site.number) + " " + site.key);
    }
    return tcp;
  }
  // Each refusal, "line: description".
  Lines Refused() const {
    Lines refused;
    for (const SettingError& error : table.refused)
      refused.push_back(std::to_string(error.Line()) + ": " + std::string(error.Description()));
    return refused;
  }

  SettingsFile file;
  SiteTable table;
};

struct SiteCase {
  const char* lines;  // of the section "Sites", from line 2
  Table sites;
  // UDP sites count towards it and refused entries do not; it is 0 when nothing was taken.
  std::int16_t maxSite;
  Lines tcp;
  Lines refused = {};
};

// Two rows together pin the order of the checks. "3=localhost" is passed over silently for want of
// three full stops, yet "40000=localhost" is refused with Overflow, so the number is converted
// before the address is looked at. 40000 is beyond 32767, the top of a 16-bit number, while 5000
// fits and is merely skipped as too large. A key without leading digits such as "abc" counts as 0,
// but "12abc" is a type mismatch.
const SiteCase kSiteCases[] = {
    // A TCP site gets a socket, tagged with the key; a UDP site none.
    {"12=10.0.0.12\n", {{"10.0.0.12", "12"}}, 12, {"12 12"}},
    {"7=10.0.0.7,udp\n", {{"10.0.0.7", "7"}}, 7, {}},
    // Only a second part of exactly "udp" marks a UDP site; further parts are
    // ignored.
    {"7=10.0.0.7,UDP\n", {{"10.0.0.7", "7"}}, 7, {"7 7"}},
    {"7=10.0.0.7, udp\n", {{"10.0.0.7", "7"}}, 7, {"7 7"}},
    {"7=10.0.0.7,tcp\n", {{"10.0.0.7", "7"}}, 7, {"7 7"}},
    {"7=10.0.0.7,\n", {{"10.0.0.7", "7"}}, 7, {"7 7"}},
    {"7=10.0.0.7,udp,x\n", {{"10.0.0.7", "7"}}, 7, {}},
    {"7=10.0.0.7,,udp\n", {{"10.0.0.7", "7"}}, 7, {"7 7"}},
    // The address is the first part exactly as written.
    {"7=10.0.0.7 ,udp\n", {{"10.0.0.7 ", "7"}}, 7, {}},
    // Acceptance: three full stops and a site number below 1000; no lower bound.
    {"999=10.0.0.99\n", {{"10.0.0.99", "999"}}, 999, {"999 999"}},
    {"1000=10.0.0.1\n5000=10.0.0.2\n", {}, 0, {}},
    {"3=localhost\n4=10.0.7\n", {}, 0, {}},
    {"3=a.b.c.d\n", {{"a.b.c.d", "3"}}, 3, {"3 3"}},
    {"3=...\n", {{"...", "3"}}, 3, {"3 3"}},
    {"0=10.0.0.1,udp\n", {{"10.0.0.1", "0"}}, 0, {}},
    {"5=10.0.0.5,udp\n-3=10.0.0.3,udp\n", {{"10.0.0.5", "5"}, {"10.0.0.3", "-3"}}, 5, {}},
    {"abc=10.0.0.1,udp\n", {{"10.0.0.1", "abc"}}, 0, {}},
    // The key is kept as written; the socket is the number it denotes.
    {"012=10.0.0.12\n", {{"10.0.0.12", "012"}}, 12, {"12 012"}},
    {"12.5=10.0.0.12\n", {{"10.0.0.12", "12.5"}}, 12, {"12 12.5"}},
    // Entries are visited in file order; the highest number counts.
    {"30=10.0.0.30\n4=10.0.0.4,udp\n20=10.0.0.20\n",
     {{"10.0.0.30", "30"}, {"10.0.0.4", "4"}, {"10.0.0.20", "20"}},
     30,
     {"30 30", "20 20"}},
    // Addresses are compared as text.
    {"5=10.0.0.5\n6=010.0.0.5\n", {{"10.0.0.5", "5"}, {"010.0.0.5", "6"}}, 6, {"5 5", "6 6"}},
    // One site number, one socket: a UDP entry needs none.
    {"12=10.0.0.1\n12.0=10.0.0.2,udp\n", {{"10.0.0.1", "12"}, {"10.0.0.2", "12.0"}}, 12, {"12 12"}},
    {"12.0=10.0.0.2,udp\n12=10.0.0.1\n", {{"10.0.0.1", "12"}, {"10.0.0.2", "12.0"}}, 12, {"12 12"}},
    {"", {}, 0, {}},

    // A refused entry is left out, its address included, with its line and
    // the error the start fails with; the build goes on with the next.
    {"40000=localhost\n", {}, 0, {}, {"2: Overflow"}},
    {"3=10.0.0.3\n40000=10.0.0.4\n5=10.0.0.5\n",
     {{"10.0.0.3", "3"}, {"10.0.0.5", "5"}},
     5,
     {"3 3", "5 5"},
     {"3: Overflow"}},
    {"0=10.0.0.1\n5=10.0.0.5\n",
     {{"10.0.0.5", "5"}},
     5,
     {"5 5"},
     {"2: Socket element 0 is the listener; a TCP site needs a number from 1 to 999"}},
    {"-3=10.0.0.3\n",
     {},
     0,
     {},
     {"2: Socket element -3 is out of range; a TCP site needs a number from 1 to 999"}},
    {"abc=10.0.0.1\n",
     {},
     0,
     {},
     {"2: Socket element 0 is the listener; a TCP site needs a number from 1 to 999"}},
    {"12abc=10.0.0.12\n", {}, 0, {}, {"2: Type mismatch"}},
    {"5=10.0.0.5\n6=10.0.0.5,udp\n7=10.0.0.7\n",
     {{"10.0.0.5", "5"}, {"10.0.0.7", "7"}},
     7,
     {"5 5", "7 7"},
     {"3: Duplicate IP: 10.0.0.5 for site 6 and 5"}},
    // The refused entry's address is free for a later one.
    {"5=10.0.0.5\n0=10.0.0.6\n8=10.0.0.6\n",
     {{"10.0.0.5", "5"}, {"10.0.0.6", "8"}},
     8,
     {"5 5", "8 8"},
     {"3: Socket element 0 is the listener; a TCP site needs a number from 1 to 999"}},
    {"12=10.0.0.1\n12.0=10.0.0.2\n",
     {{"10.0.0.1", "12"}},
     12,
     {"12 12"},
     {"3: Socket element 12 exists already"}},
};

TEST(BuildSiteTable, FollowsEachEntryOfTheSection) {
  for (const auto& c : kSiteCases) {
    Build build(std::string("[Sites]\n") + c.lines);
    SCOPED_TRACE(::testing::Message() << "lines=\"" << c.lines << "\"");
    build.Run();
    // EXPECT rather than ASSERT, so one wrong result hides neither the other three nor the rows
    // that follow.
    EXPECT_EQ(build.Sites(), c.sites);
    EXPECT_EQ(build.table.maxSite, c.maxSite);
    EXPECT_EQ(build.Tcp(), c.tcp);
    EXPECT_EQ(build.Refused(), c.refused);
  }
}

TEST(BuildSiteTable, DuplicateAddressIsErrorFiveHundredTwelve) {
  // Both entries are UDP and have different numbers, so the address is the only thing that can
  // clash.
  Build build("[Sites]\n1=10.0.0.1,udp\n2=10.0.0.1,udp\n");
  build.Run();
  // Stops the test here if nothing was refused, since front() on an empty vector is undefined.
  ASSERT_EQ(build.table.refused.size(), 1u);
  const SettingError& error = build.table.refused.front();
  EXPECT_EQ(error.Number(), RunTimeError::kSystemError);
  EXPECT_EQ(error.ErrorKind(), SettingError::Kind::kDuplicateAddress);
  // The error belongs to the later entry, and its text names that site before the one already
  // holding the address.
  EXPECT_EQ(error.Key(), "2");
  EXPECT_EQ(error.Description(), "Duplicate IP: 10.0.0.1 for site 2 and 1");
}

TEST(BuildSiteTable, FindsTheSectionRegardlessOfCaseAndMergesLikeNamedOnes) {
  // "[SITES]" and "[sites]" both feed the table, while 14 under "[Other]" stays out. The remark
  // after the semicolon and the blanks around the key, the value and the equals sign must be gone,
  // or the exact address and key texts expected below would not match.
  Build build(
      "[TCP Server Service]\nlocal_port=5005\n"
      "[SITES]\n12=10.0.0.12 ; head office\n  13 = 10.0.0.13,udp\n"
      "[Other]\n14=10.0.0.14\n"
      "[sites]\n15=10.0.0.15\n");
  build.Run();
  EXPECT_EQ(build.Refused(), Lines{});
  EXPECT_EQ(build.Sites(), (Table{{"10.0.0.12", "12"}, {"10.0.0.13", "13"}, {"10.0.0.15", "15"}}));
  EXPECT_EQ(build.table.maxSite, 15);
  EXPECT_EQ(build.Tcp(), (Lines{"12 12", "15 15"}));
}

TEST(BuildSiteTable, ADuplicateAcrossLikeNamedSectionsFailsTheStart) {
  Build build("[Sites]\n5=10.0.0.5\n[Other]\n[Sites]\n7=10.0.0.5,udp\n");
  build.Run();
  EXPECT_EQ(build.Refused(), Lines{"5: Duplicate IP: 10.0.0.5 for site 7 and 5"});
}

TEST(BuildSiteTable, MissingSectionNamesTheFile) {
  // The three texts are a file with other sections only, an empty file, and a name that is merely
  // a prefix of the wanted one.
  for (const std::string text : {"[TCP Server Service]\nlocal_port=5005\n", "", "[Site]\n"}) {
    Build build(text);
    SCOPED_TRACE(::testing::Message() << "text=\"" << text << "\"");
    try {
      build.Run();
      // Unlike FAIL, this does not return from the test, so the remaining texts are still tried.
      ADD_FAILURE() << "no error";
    } catch (const SettingError& e) {
      EXPECT_EQ(e.Number(), RunTimeError::kSystemError);
      EXPECT_EQ(e.ErrorKind(), SettingError::Kind::kMissingSection);
      EXPECT_EQ(e.Description(), "Can't find [Sites] section in config file: " + build.file.path);
    }
    // The throw must leave no addresses behind in the table.
    EXPECT_TRUE(build.table.byAddress.empty());
  }
}

TEST(BuildSiteTable, MissingFileIsAMissingSection) {
  testing::TempFolder folder;
  const std::string path = (folder.Path() / "absent.ini").string();
  auto reader = platform::MakeIniReader();
  // Stands outside the try block: setting a path to a file that does not exist must not throw, and
  // the error is expected only from the build.
  reader->SetPath(path);
  SiteTable table;
  try {
    BuildSiteTable(*reader, table);
    FAIL() << "no error";
  } catch (const RunTimeError& e) {
    EXPECT_EQ(e.Description(), "Can't find [Sites] section in config file: " + path);
  }
}

// Writes down what it hears, one line per call.
class JournalingObserver final : public SiteTableObserver {
 public:
  void Refused(const platform::IniEntry& entry, const SettingError& error) override {
    heard.push_back("refuse " + std::to_string(entry.line) + " " +
                    std::string(error.Description()));
  }
  void Skipped(const platform::IniEntry& entry, Skip why, std::int16_t siteNumber) override {
    // Only two reasons are told apart, so a further Skip value would be written as "too-large"
    // until it gets a word of its own.
    heard.push_back("skip " + std::to_string(entry.line) + " " +
                    (why == Skip::kNoAddress ? "no-address" : "too-large") + " " +
                    std::to_string(siteNumber));
  }
  void Taken(const platform::IniEntry& entry, const SiteEntry& site) override {
    heard.push_back("take " + std::to_string(entry.line) + " " + std::to_string(site.number) +
                    " [" + std::string(site.address) + "] " + (site.udp ? "udp" : "tcp") + " [" +
                    site.optionsText + "]");
  }
  std::vector<std::string> heard;
};

TEST(BuildSiteTable, TellsTheObserverOfEveryEntryWithoutChangingTheTable) {
  // One entry for each outcome. The last repeats number 12 with a new address, so it is refused
  // for its socket and not as a duplicate address.
  const std::string text =
      "[Sites]\n12=10.0.0.12,tcp,silence=1\n7=10.0.0.7,udp,silence=1\n1000=10.0.0.9\n8=host\n"
      "9=10.0.0.9 ,udp\n12=10.0.0.13\n";
  Build plain(text);
  plain.Run();
  Build observed(text);
  JournalingObserver observer;
  observed.Run(&observer);
  EXPECT_EQ(observed.Refused(), plain.Refused());
  EXPECT_EQ(observed.Sites(), plain.Sites());
  EXPECT_EQ(observed.Tcp(), plain.Tcp());
  EXPECT_EQ(observer.heard,
            (std::vector<std::string>{"take 2 12 [10.0.0.12] tcp [tcp,silence=1]",  //
                                      "take 3 7 [10.0.0.7] udp [silence=1]",        //
                                      "skip 4 too-large 1000",                      //
                                      "skip 5 no-address 8",                        //
                                      "take 6 9 [10.0.0.9 ] udp []",                //
                                      "refuse 7 Socket element 12 exists already"}));
}

}  // namespace
}  // namespace pbx
