#include "config/site_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/run_time_error.hpp"
#include "settings_file.hpp"
#include "support/recording_socket_control.hpp"

namespace pbx {
namespace {

using testing::RecordingSocketControl;
using testing::SettingsFile;
using Table = std::map<std::string, std::string>;
using Calls = std::vector<std::string>;

// A site-table build on a settings file.
struct Build {
  explicit Build(const std::string& text) : file(text) {}
  // The error's description, or nothing when the build succeeds.
  std::optional<std::string> Run() {
    try {
      BuildSiteTable(*file.reader, table, sockets);
      return std::nullopt;
    } catch (const RunTimeError& e) {
      return std::string(e.Description());
    }
  }
  Table Sites() const { return Table(table.byAddress.begin(), table.byAddress.end()); }

  SettingsFile file;
  SiteTable table;
  Calls journal;
  RecordingSocketControl sockets{journal};
};

struct SiteCase {
  const char* lines;  // of the section "Sites"
  Table sites;
  std::int16_t maxSite;
  Calls sockets;
  std::optional<std::string> error = std::nullopt;
};

const SiteCase kSiteCases[] = {
    // A TCP site gets its socket, tagged with the key; a UDP site none.
    {"12=10.0.0.12\n", {{"10.0.0.12", "12"}}, 12, {"CreateElement 12", "SetTag 12 12"}},
    {"7=10.0.0.7,udp\n", {{"10.0.0.7", "7"}}, 7, {}},
    // Only a second part of exactly "udp" marks a UDP site; further parts are
    // ignored.
    {"7=10.0.0.7,UDP\n", {{"10.0.0.7", "7"}}, 7, {"CreateElement 7", "SetTag 7 7"}},
    {"7=10.0.0.7, udp\n", {{"10.0.0.7", "7"}}, 7, {"CreateElement 7", "SetTag 7 7"}},
    {"7=10.0.0.7,tcp\n", {{"10.0.0.7", "7"}}, 7, {"CreateElement 7", "SetTag 7 7"}},
    {"7=10.0.0.7,\n", {{"10.0.0.7", "7"}}, 7, {"CreateElement 7", "SetTag 7 7"}},
    {"7=10.0.0.7,udp,x\n", {{"10.0.0.7", "7"}}, 7, {}},
    {"7=10.0.0.7,,udp\n", {{"10.0.0.7", "7"}}, 7, {"CreateElement 7", "SetTag 7 7"}},
    // The address is the first part exactly as written.
    {"7=10.0.0.7 ,udp\n", {{"10.0.0.7 ", "7"}}, 7, {}},
    // Acceptance: three full stops and a site number below 1000; no lower bound.
    {"999=10.0.0.99\n", {{"10.0.0.99", "999"}}, 999, {"CreateElement 999", "SetTag 999 999"}},
    {"1000=10.0.0.1\n5000=10.0.0.2\n", {}, 0, {}},
    {"3=localhost\n4=10.0.7\n", {}, 0, {}},
    {"3=a.b.c.d\n", {{"a.b.c.d", "3"}}, 3, {"CreateElement 3", "SetTag 3 3"}},
    {"3=...\n", {{"...", "3"}}, 3, {"CreateElement 3", "SetTag 3 3"}},
    {"0=10.0.0.1,udp\n", {{"10.0.0.1", "0"}}, 0, {}},
    {"5=10.0.0.5,udp\n-3=10.0.0.3,udp\n", {{"10.0.0.5", "5"}, {"10.0.0.3", "-3"}}, 5, {}},
    {"abc=10.0.0.1,udp\n", {{"10.0.0.1", "abc"}}, 0, {}},
    // The key is kept as written; the socket is the number it denotes.
    {"012=10.0.0.12\n", {{"10.0.0.12", "012"}}, 12, {"CreateElement 12", "SetTag 12 012"}},
    {"12.5=10.0.0.12\n", {{"10.0.0.12", "12.5"}}, 12, {"CreateElement 12", "SetTag 12 12.5"}},
    // Entries are visited in file order; the highest number counts.
    {"30=10.0.0.30\n4=10.0.0.4,udp\n20=10.0.0.20\n",
     {{"10.0.0.30", "30"}, {"10.0.0.4", "4"}, {"10.0.0.20", "20"}},
     30,
     {"CreateElement 30", "SetTag 30 30", "CreateElement 20", "SetTag 20 20"}},
    // Addresses are compared as text.
    {"5=10.0.0.5\n6=010.0.0.5\n",
     {{"10.0.0.5", "5"}, {"010.0.0.5", "6"}},
     6,
     {"CreateElement 5", "SetTag 5 5", "CreateElement 6", "SetTag 6 6"}},
    // One site number, one socket: a UDP entry needs none.
    {"12=10.0.0.1\n12.0=10.0.0.2,udp\n",
     {{"10.0.0.1", "12"}, {"10.0.0.2", "12.0"}},
     12,
     {"CreateElement 12", "SetTag 12 12"}},
    {"12.0=10.0.0.2,udp\n12=10.0.0.1\n",
     {{"10.0.0.1", "12"}, {"10.0.0.2", "12.0"}},
     12,
     {"CreateElement 12", "SetTag 12 12"}},
    {"", {}, 0, {}},

    // Failures end the build; what was stored before stays stored, the failing
    // entry's address included, and no later entry is read.
    {"40000=localhost\n", {}, 0, {}, "Overflow"},
    {"3=10.0.0.3\n40000=10.0.0.4\n5=10.0.0.5\n",
     {{"10.0.0.3", "3"}},
     3,
     {"CreateElement 3", "SetTag 3 3"},
     "Overflow"},
    {"0=10.0.0.1\n5=10.0.0.5\n",
     {{"10.0.0.1", "0"}},
     0,
     {"CreateElement 0"},
     "No site socket 0 can be created"},
    {"-3=10.0.0.3\n",
     {{"10.0.0.3", "-3"}},
     0,
     {"CreateElement -3"},
     "No site socket -3 can be created"},
    {"abc=10.0.0.1\n",
     {{"10.0.0.1", "abc"}},
     0,
     {"CreateElement 0"},
     "No site socket 0 can be created"},
    {"12abc=10.0.0.12\n", {{"10.0.0.12", "12abc"}}, 0, {"CreateElement 12"}, "Type mismatch"},
    {"5=10.0.0.5\n6=10.0.0.5,udp\n7=10.0.0.7\n",
     {{"10.0.0.5", "5"}},
     5,
     {"CreateElement 5", "SetTag 5 5"},
     "Duplicate IP: 10.0.0.5 for site 6 and 5"},
    {"12=10.0.0.1\n12.0=10.0.0.2\n",
     {{"10.0.0.1", "12"}, {"10.0.0.2", "12.0"}},
     12,
     {"CreateElement 12", "SetTag 12 12", "CreateElement 12"},
     "Site socket 12 exists already"},
};

TEST(BuildSiteTable, FollowsEachEntryOfTheSection) {
  for (const auto& c : kSiteCases) {
    Build build(std::string("[Sites]\n") + c.lines);
    SCOPED_TRACE(::testing::Message() << "lines=\"" << c.lines << "\"");
    EXPECT_EQ(build.Run(), c.error);
    EXPECT_EQ(build.Sites(), c.sites);
    EXPECT_EQ(build.table.maxSite, c.maxSite);
    EXPECT_EQ(build.journal, c.sockets);
  }
}

TEST(BuildSiteTable, TagsTheSocketWithTheKeyAsWritten) {
  Build build("[Sites]\n012=10.0.0.12\n7=10.0.0.7\n");
  ASSERT_EQ(build.Run(), std::nullopt);
  EXPECT_EQ(build.sockets.tags,
            (std::map<std::int16_t, std::string>{{0, "0"}, {7, "7"}, {12, "012"}}));
}

TEST(BuildSiteTable, DuplicateAddressIsErrorFiveHundredTwelve) {
  Build build("[Sites]\n1=10.0.0.1,udp\n2=10.0.0.1,udp\n");
  try {
    BuildSiteTable(*build.file.reader, build.table, build.sockets);
    FAIL() << "no error";
  } catch (const RunTimeError& e) {
    EXPECT_EQ(e.Number(), RunTimeError::kSystemError);
    EXPECT_EQ(e.Description(), "Duplicate IP: 10.0.0.1 for site 2 and 1");
  }
}

TEST(BuildSiteTable, FindsTheSectionRegardlessOfCaseAndMergesLikeNamedOnes) {
  Build build(
      "[TCP Server Service]\nlocal_port=5005\n"
      "[SITES]\n12=10.0.0.12 ; head office\n  13 = 10.0.0.13,udp\n"
      "[Other]\n14=10.0.0.14\n"
      "[sites]\n15=10.0.0.15\n");
  EXPECT_EQ(build.Run(), std::nullopt);
  EXPECT_EQ(build.Sites(), (Table{{"10.0.0.12", "12"}, {"10.0.0.13", "13"}, {"10.0.0.15", "15"}}));
  EXPECT_EQ(build.table.maxSite, 15);
  EXPECT_EQ(build.journal,
            (Calls{"CreateElement 12", "SetTag 12 12", "CreateElement 15", "SetTag 15 15"}));
}

TEST(BuildSiteTable, ADuplicateAcrossLikeNamedSectionsFailsTheStart) {
  Build build("[Sites]\n5=10.0.0.5\n[Other]\n[Sites]\n7=10.0.0.5,udp\n");
  EXPECT_EQ(build.Run(), "Duplicate IP: 10.0.0.5 for site 7 and 5");
}

TEST(BuildSiteTable, MissingSectionNamesTheFile) {
  for (const std::string text : {"[TCP Server Service]\nlocal_port=5005\n", "", "[Site]\n"}) {
    Build build(text);
    SCOPED_TRACE(::testing::Message() << "text=\"" << text << "\"");
    try {
      BuildSiteTable(*build.file.reader, build.table, build.sockets);
      ADD_FAILURE() << "no error";
    } catch (const RunTimeError& e) {
      EXPECT_EQ(e.Number(), RunTimeError::kSystemError);
      EXPECT_EQ(e.Description(), "Can't find [Sites] section in config file: " + build.file.path);
    }
    EXPECT_TRUE(build.table.byAddress.empty());
    EXPECT_TRUE(build.journal.empty());
  }
}

TEST(BuildSiteTable, MissingFileIsAMissingSection) {
  testing::TempFolder folder;
  const std::string path = (folder.Path() / "absent.ini").string();
  auto reader = platform::MakeIniReader();
  reader->SetPath(path);
  SiteTable table;
  Calls journal;
  RecordingSocketControl sockets(journal);
  try {
    BuildSiteTable(*reader, table, sockets);
    FAIL() << "no error";
  } catch (const RunTimeError& e) {
    EXPECT_EQ(e.Description(), "Can't find [Sites] section in config file: " + path);
  }
}

// Writes down what it hears, one line per call.
class JournalingObserver final : public SiteTableObserver {
 public:
  void Visiting(const platform::IniEntry& entry) override {
    heard.push_back("visit " + std::to_string(entry.line));
  }
  void Skipped(const platform::IniEntry& entry, Skip why, std::int16_t siteNumber) override {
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
  const std::string text =
      "[Sites]\n12=10.0.0.12,tcp,silence=1\n7=10.0.0.7,udp,silence=1\n1000=10.0.0.9\n8=host\n"
      "9=10.0.0.9 ,udp\n12=10.0.0.13\n";
  Build plain(text);
  const auto plainError = plain.Run();
  Build observed(text);
  JournalingObserver observer;
  std::optional<std::string> error;
  try {
    BuildSiteTable(*observed.file.reader, observed.table, observed.sockets, &observer);
  } catch (const RunTimeError& e) {
    error = std::string(e.Description());
  }
  EXPECT_EQ(error, plainError);
  EXPECT_EQ(observed.Sites(), plain.Sites());
  EXPECT_EQ(observed.journal, plain.journal);
  EXPECT_EQ(observer.heard,
            (std::vector<std::string>{"visit 2", "take 2 12 [10.0.0.12] tcp [tcp,silence=1]",  //
                                      "visit 3", "take 3 7 [10.0.0.7] udp [silence=1]",        //
                                      "visit 4", "skip 4 too-large 1000",                      //
                                      "visit 5", "skip 5 no-address 8",                        //
                                      "visit 6", "take 6 9 [10.0.0.9 ] udp []",                //
                                      "visit 7"}));
}

}  // namespace
}  // namespace pbx
