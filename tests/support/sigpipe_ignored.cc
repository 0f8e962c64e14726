// SIGPIPE ignored in the unit tests from their start, as the program has it
// (main.cc): a test's write to a socket whose peer has gone then fails
// with EPIPE instead of ending the test binary. Linux's sends in the tests
// pass MSG_NOSIGNAL and Darwin's sockets set SO_NOSIGPIPE where they can
// (loopback_client.h), but a socket made elsewhere may do neither.
#include <csignal>

#include <gtest/gtest.h>

namespace zelto {
namespace {

const bool SIGPIPE_IGNORED = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

TEST(UnitTests, RunWithSigpipeIgnored) {
  ASSERT_TRUE(SIGPIPE_IGNORED);
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
}

}  // namespace
}  // namespace zelto
