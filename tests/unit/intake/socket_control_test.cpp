/*
 * Pins down which port and element numbers the sockets take and the exact text of the error for
 * those they refuse. The refusals are rows of a table, run one by one against the SocketControl of
 * the intake fixture and compared by description. Removal is tried on a bare SocketArray with a
 * loop and an event sink of its own. The last test takes the numbers right at the edges, so that a
 * range made too narrow fails there and one made too wide fails in the table.
 */
#include <functional>
#include <string>

#include "core/run_time_error.hpp"
#include "intake/socket_array.hpp"
#include "intake/socket_control.hpp"
#include "intake/socket_events.hpp"
#include "intake_fixture.hpp"

namespace pbx::testing {
namespace {

// One row: `run` makes the call on the fixture's control, `error` is compared in full, and `call`
// serves to label a failure.
struct RefusedCall {
  const char* call;
  std::function<void(SocketControl&)> run;
  const char* error;
};

class SocketControlRefuses : public IntakeFixture,
                             public ::testing::WithParamInterface<RefusedCall> {};

TEST_P(SocketControlRefuses, WithAClearError) {
  SocketControl& sockets = intake.Sockets();
  // Element 5 exists before the row runs, so that creating 5 meets a duplicate while tagging 6
  // still meets a missing element.
  sockets.CreateElement(5);
  try {
    GetParam().run(sockets);
    FAIL() << GetParam().call << ": no error";
  } catch (const RunTimeError& e) {
    EXPECT_EQ(e.Description(), GetParam().error) << GetParam().call;
  }
}

// Cases are named by index because a test name may not hold the brackets and signs of `call`; the
// failure text shows the call instead.
INSTANTIATE_TEST_SUITE_P(
    Calls, SocketControlRefuses,
    ::testing::Values(
        // Ports.
        RefusedCall{"SetListenerPort(-1)", [](SocketControl& s) { s.SetListenerPort(-1); },
                    "Invalid port number: -1 (a port lies within 0 to 65535)"},
        RefusedCall{"SetListenerPort(65536)", [](SocketControl& s) { s.SetListenerPort(65536); },
                    "Invalid port number: 65536 (a port lies within 0 to 65535)"},
        RefusedCall{"SetUdpPort(70000)", [](SocketControl& s) { s.SetUdpPort(70000); },
                    "Invalid port number: 70000 (a port lies within 0 to 65535)"},
        // Elements.
        RefusedCall{"CreateElement(0)", [](SocketControl& s) { s.CreateElement(0); },
                    "Socket element 0 is the listener; a TCP site needs a number from 1 to 999"},
        RefusedCall{"CreateElement(-3)", [](SocketControl& s) { s.CreateElement(-3); },
                    "Socket element -3 is out of range; a TCP site needs a number from 1 to 999"},
        RefusedCall{"CreateElement(1000)", [](SocketControl& s) { s.CreateElement(1000); },
                    "Socket element 1000 is out of range; a TCP site needs a number from 1 to 999"},
        RefusedCall{"CreateElement(5) again", [](SocketControl& s) { s.CreateElement(5); },
                    "Socket element 5 exists already"},
        RefusedCall{"SetTag(6)", [](SocketControl& s) { s.SetTag(6, "6"); },
                    "Socket element 6 does not exist"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// A reload takes a site's socket away and may make it again later.
TEST(SocketArrayRemove, TakesAnElementAwaySoThatItCanBeMadeAgain) {
  // Nothing runs this loop. It and the sink are declared before the array, so they are destroyed
  // after it.
  asio::io_context io;
  struct NoEvents final : SocketEvents {
    void ConnectionRequest(Listener&, asio::ip::tcp::socket&) noexcept override {}
    void ListenerError(Listener&, const std::error_code&) noexcept override {}
    void SiteReadable(SiteSocket&) noexcept override {}
    void UdpReadable(UdpSocket&) noexcept override {}
  } events;
  SocketArray sockets(io, events);
  sockets.CreateElement(5);
  EXPECT_TRUE(sockets.HasElement(5));
  sockets.RemoveElement(5);
  EXPECT_FALSE(sockets.HasElement(5));
  EXPECT_THROW(sockets.SiteElement(5), RunTimeError);
  EXPECT_NO_THROW(sockets.RemoveElement(5)) << "a missing element is no error";
  EXPECT_NO_THROW(sockets.CreateElement(5));
  // A number in range without an element is passed over, as 5 was above, but 0 and 1000 throw:
  // removal checks the number apart from whether an element exists.
  EXPECT_THROW(sockets.RemoveElement(0), RunTimeError) << "the listener stays";
  EXPECT_THROW(sockets.RemoveElement(1000), RunTimeError);
}

using SocketControlAccepts = IntakeFixture;

TEST_F(SocketControlAccepts, TheEdgesOfItsRanges) {
  SocketControl& sockets = intake.Sockets();
  EXPECT_NO_THROW(sockets.SetListenerPort(0));
  EXPECT_NO_THROW(sockets.SetListenerPort(65535));
  EXPECT_NO_THROW(sockets.SetUdpPort(0));
  EXPECT_NO_THROW(sockets.SetUdpPort(65535));
  EXPECT_NO_THROW(sockets.CreateElement(1));
  EXPECT_NO_THROW(sockets.CreateElement(999));
  // Tagging needs the element made two lines up, while element 0 below takes a tag although
  // CreateElement refuses that number.
  EXPECT_NO_THROW(sockets.SetTag(999, "999"));
  EXPECT_NO_THROW(sockets.SetTag(0, "0"));
}

}  // namespace
}  // namespace pbx::testing
