// How a check run by root sees files through the service's own account.
#include "platform/account_view.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_folder.hpp"

namespace pbx::testing {
namespace {

namespace fs = std::filesystem;

// An account every Debian system has, and that owns none of the test's files.
constexpr const char* kAccount = "nobody";

TEST(AccountView, OnlyRootJudgesAsAnotherAccount) {
  if (::geteuid() == 0) {
    EXPECT_NE(platform::ServiceAccountView(kAccount), nullptr);
  } else {
    EXPECT_EQ(platform::ServiceAccountView(kAccount), nullptr);
  }
  EXPECT_EQ(platform::ServiceAccountView("no-such-account-pbx"), nullptr);
  // Root is no account to judge as: it reads everything.
  EXPECT_EQ(platform::ServiceAccountView("root"), nullptr);
}

TEST(AccountView, ModesAndFoldersOnTheWayDecide) {
  const auto view = platform::ServiceAccountView(kAccount);
  if (!view)
    GTEST_SKIP() << "needs root and the account " << kAccount;
  TempFolder temp;
  const fs::path top = temp.Path() / "top";
  fs::create_directory(top);
  const fs::path file = top / "pbxcollector.ini";
  WriteFile(file, "[Sites]\n");
  const fs::path data = top / "data";
  ::chmod(temp.Path().c_str(), 0755);
  const struct {
    const char* name;
    mode_t topMode;
    mode_t fileMode;
    bool reads;
    bool writesInTop;
  } cases[] = {
      {"open to all", 0777, 0644, true, true},
      {"a private file in an open folder", 0755, 0600, false, false},
      {"a readable file in a folder it may not pass", 0700, 0644, false, false},
      {"a folder it may pass but not write in", 0755, 0644, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::chmod(top.c_str(), c.topMode);
    ::chmod(file.c_str(), c.fileMode);
    const std::string read = view->CannotRead(file.string());
    EXPECT_EQ(read.empty(), c.reads) << read;
    if (!c.reads) {
      EXPECT_EQ(read.rfind("the service's account nobody cannot ", 0), 0u) << read;
    }
    // A data folder not made yet is judged in the folder that would hold it.
    const std::string write = view->CannotWriteIn(data.string());
    EXPECT_EQ(write.empty(), c.writesInTop) << write;
  }
  EXPECT_EQ(view->CannotRead((top / "absent").string()), "") << "no file, nothing to read";
}

}  // namespace
}  // namespace pbx::testing
