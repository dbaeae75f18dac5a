/*
 * Tests the user interface that writes to a terminal: label changes, the opening of the window and
 * message boxes all become lines on a descriptor. Most tests hand it the writing end of a pipe and
 * read the other end until it stays quiet, since label lines come from a separate thread. The
 * stalled tests block the output and send far more labels than fit. They check that the caller is
 * not held up, then let the output flow and look for the closing report of dropped lines.
 */
#include "platform/posix/user_interface.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>

#include <future>
#include <string>

#include "core/run_time_error.hpp"
#include "posix_test_support.hpp"

namespace pbx::platform::posix {
namespace {

using std::chrono::milliseconds;

struct Terminal : ::testing::Test {
  // Declared before ui, so ui is destroyed first, while the descriptor it prints to is still open.
  pbx::testing::Channel out = pbx::testing::MakePipe();
  TerminalUserInterface ui{out.writer.Get()};
  pbx::testing::RecordingServiceEvents events;

  // The lines are printed by a thread of their own: what arrives until the
  // terminal stays quiet for a while.
  std::string Printed() { return pbx::testing::ReadAvailable(out.reader.Get(), milliseconds(100)); }
};

TEST_F(Terminal, TheLabelIsPrintedOnlyWhileTheWindowIsShown) {
  ui.SetInfo("Unknown IP: 127.0.0.9");
  EXPECT_EQ(Printed(), "") << "the hidden window shows nothing";
  // Replaces the label set while the window was hidden. Only this text is printed when the window
  // opens; the earlier one is lost.
  ui.SetInfo(kInteractiveNotice);
  ui.ShowInteractiveWindow(events);
  EXPECT_EQ(Printed(), std::string(kInteractiveNotice) + "\n");
  ui.SetInfo("INI file not found: /opt/pbx/pbxcollector.ini");
  ui.SetInfo("INI file not found: /opt/pbx/pbxcollector.ini");
  // Three calls give two lines: the repeated text is skipped and this one differs from the label
  // before it.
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

  // Shares the pipe with ui. The read above has emptied it, so what follows can only be the text
  // of this second interface.
  TerminalUserInterface changed(out.writer.Get());
  changed.SetInfo("Socket error");
  changed.ShowInteractiveWindow(events);
  EXPECT_EQ(Printed(), "Socket error\n");
}

TEST_F(Terminal, AMessageBoxIsALineOfItsOwnAndDoesNotWait) {
  ui.ShowMessageBox("Service installed successfully", kIconInformation);
  // The carriage return is dropped and the line break kept, so this box takes two lines.
  ui.ShowMessageBox("two\r\nlines", kIconExclamation);
  EXPECT_EQ(Printed(), "Service installed successfully\ntwo\nlines\n");
}

TEST(TerminalRefusal, AMessageBoxThatCannotBeShownIsAnError) {
  // A valid descriptor that is open for reading only, so a write to it fails with an error.
  pbx::platform::posix::OwnedFd readOnly(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  TerminalUserInterface ui(readOnly.Get());
  EXPECT_THROW(ui.ShowMessageBox("Service failed to install", kIconExclamation), RunTimeError);
  pbx::testing::RecordingServiceEvents events;
  EXPECT_THROW(ui.ShowInteractiveWindow(events), RunTimeError);
  // Unlike the two calls above, a label change must not throw when it cannot be printed.
  EXPECT_NO_THROW(ui.SetInfo("x"));
}

TEST(StalledTerminal, ATerminalNobodyReadsHoldsNeitherTheWindowNorTheLabel) {
  // The printing thread may still write once the test closed the pipe.
  ::signal(SIGPIPE, SIG_IGN);
  const auto out = pbx::testing::MakePipe();
  // With the pipe full, the first write of the interface already blocks until the test reads.
  const std::size_t filler = pbx::testing::FillPipe(out);
  pbx::testing::RecordingServiceEvents events;
  TerminalUserInterface ui(out.writer.Get());
  // Some 400 KB: more than the pipe and the queue hold together.
  constexpr int kLabels = 20000;
  // Runs on its own thread, so a call that blocks shows up as a timeout in wait_for.
  auto shown = std::async(std::launch::async, [&] {
    ui.ShowInteractiveWindow(events);
    for (int i = 1; i <= kLabels; ++i)
      ui.SetInfo("Socket error " + std::to_string(i));
  });
  ASSERT_EQ(shown.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the label waited for the terminal";
  EXPECT_NO_THROW(shown.get()) << "a terminal that is slow to take text is not an error";

  std::string printed;
  for (int reads = 0; reads < 100000; ++reads) {
    const auto part = pbx::testing::ReadRecord(out.reader.Get(), milliseconds(300));
    if (!part)
      break;
    printed += *part;
  }
  ASSERT_GE(printed.size(), filler);
  // The pipe hands out its bytes in order, so the '#' filler comes first and is cut off by its
  // length.
  const std::string lines = printed.substr(filler);
  // The notice was queued before any label, so it must survive at the front even though later
  // lines were dropped.
  EXPECT_TRUE(lines.starts_with(std::string(kInteractiveNotice) + "\n")) << lines.substr(0, 200);
  const auto report =
      lines.find(" lines were dropped because standard output was not being read.\n");
  ASSERT_NE(report, std::string::npos) << lines.substr(lines.size() > 300 ? lines.size() - 300 : 0);
  EXPECT_TRUE(lines.ends_with(" lines were dropped because standard output was not being read.\n"))
      << "the losses came last";
}

TEST(StalledTerminal, ATerminalHeldWithCtrlSHoldsNeitherTheWindowNorTheLabel) {
  // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test process.
  OwnedFd master(::posix_openpt(O_RDWR | O_NOCTTY));
  if (!master.Valid() || ::grantpt(master.Get()) != 0 || ::unlockpt(master.Get()) != 0)
    GTEST_SKIP() << "no pseudo-terminals here";
  OwnedFd terminal(::open(::ptsname(master.Get()), O_RDWR | O_NOCTTY));
  ASSERT_TRUE(terminal.Valid());
  termios mode{};
  // Raw mode turns off output processing. Otherwise the terminal could send each "\n" as "\r\n"
  // and the comparisons below would fail.
  ASSERT_EQ(::tcgetattr(terminal.Get(), &mode), 0);
  ::cfmakeraw(&mode);
  ASSERT_EQ(::tcsetattr(terminal.Get(), TCSANOW, &mode), 0);
  // What Ctrl+S does to the terminal's output.
  ASSERT_EQ(::tcflow(terminal.Get(), TCOOFF), 0);

  pbx::testing::RecordingServiceEvents events;
  TerminalUserInterface ui(terminal.Get());
  constexpr int kLabels = 20000;
  auto shown = std::async(std::launch::async, [&] {
    ui.ShowInteractiveWindow(events);
    for (int i = 1; i <= kLabels; ++i)
      ui.SetInfo("Socket error " + std::to_string(i));
  });
  // Kept in a variable so that the output is released before the ASSERT. The future from
  // std::async waits for its thread when destroyed, so leaving the test with the terminal still
  // held could hang it.
  const bool returned = shown.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Ctrl+Q.
  ::tcflow(terminal.Get(), TCOON);
  ASSERT_TRUE(returned) << "the label waited for the terminal";
  EXPECT_NO_THROW(shown.get());

  std::string printed;
  // Ends after 300 ms of silence; the count only bounds a terminal that never goes quiet.
  for (int reads = 0; reads < 100000; ++reads) {
    const auto part = pbx::testing::ReadRecord(master.Get(), milliseconds(300));
    if (!part)
      break;
    printed += *part;
  }
  EXPECT_TRUE(printed.starts_with(std::string(kInteractiveNotice) + "\n"))
      << printed.substr(0, 200);
  EXPECT_TRUE(
      printed.ends_with(" lines were dropped because standard output was not being read.\n"))
      << printed.substr(printed.size() > 300 ? printed.size() - 300 : 0);
}

}  // namespace
}  // namespace pbx::platform::posix
