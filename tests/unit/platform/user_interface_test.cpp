#include "platform/posix/user_interface.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "core/run_time_error.hpp"
#include "posix_test_support.hpp"

namespace pbx::platform::posix {
namespace {

using std::chrono::milliseconds;

struct Terminal : ::testing::Test {
  pbx::testing::Channel out = pbx::testing::MakePipe();
  TerminalUserInterface ui{out.writer.Get()};
  pbx::testing::RecordingServiceEvents events;

  std::string Printed() { return pbx::testing::ReadAvailable(out.reader.Get(), milliseconds(0)); }
};

TEST_F(Terminal, TheLabelIsPrintedOnlyWhileTheWindowIsShown) {
  ui.SetInfo("Unknown IP: 127.0.0.9");
  EXPECT_EQ(Printed(), "") << "the hidden window shows nothing";
  ui.SetInfo(kInteractiveNotice);
  ui.ShowInteractiveWindow(events);
  EXPECT_EQ(Printed(), std::string(kInteractiveNotice) + "\n");
  ui.SetInfo("INI file not found: /opt/pbx/pbxcollector.ini");
  ui.SetInfo("INI file not found: /opt/pbx/pbxcollector.ini");
  ui.SetInfo("Unknown IP: 127.0.0.9");
  EXPECT_EQ(Printed(),
            "INI file not found: /opt/pbx/pbxcollector.ini\n"
            "Unknown IP: 127.0.0.9\n")
      << "a label shows a change, not a repeat";
  ui.Close();
  ui.SetInfo("after the close");
  EXPECT_EQ(Printed(), "");
  EXPECT_TRUE(events.calls.empty());
}

TEST_F(Terminal, TheWindowOpensWithTheNoticeUnlessTheLabelChangedBefore) {
  ui.ShowInteractiveWindow(events);
  EXPECT_EQ(Printed(),
            "Morvanti IP Service running in interactive mode. Use this mode only for debugging "
            "purpose.\n");

  TerminalUserInterface changed(out.writer.Get());
  changed.SetInfo("Socket error");
  changed.ShowInteractiveWindow(events);
  EXPECT_EQ(Printed(), "Socket error\n");
}

TEST_F(Terminal, AMessageBoxIsALineOfItsOwnAndDoesNotWait) {
  ui.ShowMessageBox("Service installed successfully", kIconInformation);
  ui.ShowMessageBox("two\r\nlines", kIconExclamation);
  EXPECT_EQ(Printed(), "Service installed successfully\ntwo\nlines\n");
}

TEST(TerminalRefusal, AMessageBoxThatCannotBeShownIsAnError) {
  pbx::platform::posix::OwnedFd readOnly(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  TerminalUserInterface ui(readOnly.Get());
  EXPECT_THROW(ui.ShowMessageBox("Service failed to install", kIconExclamation), RunTimeError);
  pbx::testing::RecordingServiceEvents events;
  EXPECT_THROW(ui.ShowInteractiveWindow(events), RunTimeError);
  EXPECT_NO_THROW(ui.SetInfo("x"));
}

}  // namespace
}  // namespace pbx::platform::posix
