// The UDP receive buffer: past net.core.rmem_max where the process has the
// right, the ordinary cap otherwise.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "platform/socket_options.hpp"

namespace pbx::testing {
namespace {

constexpr std::size_t kAsked = 8 * 1024 * 1024;

// A file that cannot be read leaves 0, which the tests turn into a failure instead of comparing
// with it.
std::size_t SystemCap() {
  std::ifstream file("/proc/sys/net/core/rmem_max");
  std::size_t cap = 0;
  file >> cap;
  return cap;
}

std::size_t GrantedOnNewSocket() {
  asio::io_context io;
  asio::ip::udp::socket socket(io, asio::ip::udp::v4());
  return platform::AskReceiveBuffer(socket, kAsked);
}

TEST(AskReceiveBuffer, WithTheRightPassesTheSystemCap) {
  const std::size_t cap = SystemCap();
  ASSERT_GT(cap, 0u);
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root";
  // With a cap of 8 MiB or more the request is granted with or without the right, so the result
  // would show nothing.
  if (cap >= kAsked)
    GTEST_SKIP() << "net.core.rmem_max " << cap << " does not cap the request";
  EXPECT_EQ(GrantedOnNewSocket(), kAsked);
}

TEST(AskReceiveBuffer, WithoutTheRightGetsTheSystemCap) {
  const std::size_t cap = SystemCap();
  ASSERT_GT(cap, 0u);
  if (cap >= kAsked)
    GTEST_SKIP() << "net.core.rmem_max " << cap << " does not cap the request";
  if (geteuid() != 0) {
    EXPECT_EQ(GrantedOnNewSocket(), cap);
    return;
  }
  // Root gives its rights up in a child of its own.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // All three user ids change, so the child cannot become root again. Leaving user 0 also clears
    // the capabilities, among them CAP_NET_ADMIN, which Linux asks for to pass the cap.
    if (setresuid(65534, 65534, 65534) != 0)
      _exit(3);
    // _exit skips the exit handlers copied from the parent; the result travels back as the exit
    // status.
    _exit(GrantedOnNewSocket() == cap ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not the cap, 3: the rights could not be dropped";
}

}  // namespace
}  // namespace pbx::testing
