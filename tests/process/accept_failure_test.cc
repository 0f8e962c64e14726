// What a session does when accepting a connection fails: every failure of
// the one connection is passed over and the session serves on; only a
// listening socket that is itself gone ends it. The failures are made by a
// library preloaded into the program (accept_fault_shim.c), so these tests
// run on Linux alone; Darwin's EINVAL after a connection reset is among
// them.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

#include "harness.h"

namespace zelto {
namespace {

using std::chrono::milliseconds;

#if defined(ZELTO_ACCEPT_FAULT_SHIM)

// The program with accept failing as `plan` says (accept_fault_shim.c),
// counting its failures in `count_file` when one is given.
std::unique_ptr<NativeProcess> start_with_faults(
    const std::string& plan, const std::string& count_file = "") {
  SpawnOptions options;
  options.environment = {std::string("LD_PRELOAD=") + ZELTO_ACCEPT_FAULT_SHIM,
                         "ZELTO_ACCEPT_FAULT=" + plan};
  if (!count_file.empty()) {
    options.environment.push_back("ZELTO_ACCEPT_FAULT_COUNT=" + count_file);
  }
  // GCC's AddressSanitizer wants its runtime loaded first, and the shim
  // comes before it; the shim itself is not instrumented.
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in the tests sets it
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.environment.push_back(std::string("ASAN_OPTIONS=") +
                                (asan != nullptr ? asan : "") +
                                ":verify_asan_link_order=0");
  return start_native(std::move(options));
}

// Connects and is dropped by the shim, with a reset that may come before
// the connect has been seen to complete.
void lose_one_connection(std::uint16_t port) {
  ConnectOutcome connected = connect_loopback(port, soon());
  if (connected.error == ECONNRESET) return;
  ASSERT_EQ(connected.error, 0) << errno_text(connected.error);
  EXPECT_TRUE(
      wait_peer_closed(connected.connection, deadline_in(milliseconds(2000))))
      << "the connection was not dropped";
}

bool has_ipv6_loopback(std::uint16_t port) {
  const ConnectOutcome connected = connect_loopback(port, soon(), Family::IPV6);
  return connected.error != EAFNOSUPPORT && connected.error != EADDRNOTAVAIL &&
         connected.error != ENETUNREACH;
}

// GET "/" over `family` gets the page.
void expect_page_over(std::uint16_t port, Family family) {
  ConnectOutcome connected = connect_loopback(port, soon(), family);
  ASSERT_EQ(connected.error, 0) << errno_text(connected.error);
  ASSERT_TRUE(send_bytes(connected.connection, get_request(port, "/"), soon()));
  Result<HttpResponse> response = read_response(connected.connection, soon());
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response.value().status, 200);
}

struct NamedErrno {
  const char* name;
  int number;
};

// Every failure of the one connection being accepted, on either system,
// and those that may come again (buffers, memory, descriptors).
const std::vector<NamedErrno>& failures_passed_over() {
  static const std::vector<NamedErrno> ALL = {
      {"EINVAL", EINVAL},         {"ECONNABORTED", ECONNABORTED},
      {"EPROTO", EPROTO},         {"ENOPROTOOPT", ENOPROTOOPT},
      {"ENETDOWN", ENETDOWN},     {"ENETUNREACH", ENETUNREACH},
      {"EHOSTDOWN", EHOSTDOWN},   {"EHOSTUNREACH", EHOSTUNREACH},
      {"ENONET", ENONET},         {"EOPNOTSUPP", EOPNOTSUPP},
      {"ECONNRESET", ECONNRESET}, {"ETIMEDOUT", ETIMEDOUT},
      {"EPERM", EPERM},           {"EINTR", EINTR},
      {"ENOBUFS", ENOBUFS},       {"ENOMEM", ENOMEM},
      {"EMFILE", EMFILE},         {"ENFILE", ENFILE},
      {"EFAULT", EFAULT},
  };
  return ALL;
}

// One connection lost with each failure leaves the session serving on both
// families, and it writes nothing.
TEST(AcceptFailure, OneLostConnectionDoesNotEndTheSession) {
  for (const NamedErrno& failure : failures_passed_over()) {
    SCOPED_TRACE(failure.name);
    std::unique_ptr<NativeProcess> native =
        start_with_faults("take " + std::to_string(failure.number) + " 1");
    ASSERT_TRUE(native);
    const std::optional<std::uint16_t> port = start_session(*native);
    ASSERT_TRUE(port.has_value());
    lose_one_connection(*port);
    expect_page_over(*port, Family::IPV4);
    if (has_ipv6_loopback(*port)) expect_page_over(*port, Family::IPV6);
    expect_next_line_is_probe_reply(*native);
    EXPECT_EQ(stderr_text(*native), "");
  }
}

// A run of connections reset before they are taken, made as fast as one
// client can, with the browser's right behind them (in the accept queue
// with some of them): each failure takes its connection off the queue and
// the next is accepted at once, so the browser's comes through however
// many came first.
TEST(AcceptFailure, BrowserBehindARunOfLostConnectionsIsServed) {
  constexpr int RUN = 64;
  std::unique_ptr<NativeProcess> native = start_with_faults(
      "take " + std::to_string(EINVAL) + " " + std::to_string(RUN));
  ASSERT_TRUE(native);
  const std::optional<std::uint16_t> port = start_session(*native);
  ASSERT_TRUE(port.has_value());
  std::vector<Connection> lost;
  for (int i = 0; i < RUN; ++i) {
    ConnectOutcome connected = connect_loopback(*port, soon());
    // The reset may come before the connect is seen to complete.
    if (connected.error == ECONNRESET) continue;
    ASSERT_EQ(connected.error, 0) << errno_text(connected.error);
    lost.push_back(std::move(connected.connection));
  }
  const auto started = std::chrono::steady_clock::now();
  expect_page_over(*port, Family::IPV4);
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(1000))
      << "the lost connections were not passed over at once";
  expect_next_line_is_probe_reply(*native);
}

// A failure that lasts, leaving the connection waiting, is tried again
// with growing pauses rather than at once: for a second of ENOBUFS, a few
// tries where a loop would make thousands, and the browser's connection
// is served soon after it has passed.
TEST(AcceptFailure, LastingFailureBacksOffAndThenServes) {
  constexpr milliseconds LASTS{1000};
  const std::string count_file =
      ::testing::TempDir() + "accept_fault_count_" + std::to_string(::getpid());
  std::unique_ptr<NativeProcess> native = start_with_faults(
      "keep " + std::to_string(ENOBUFS) + " " + std::to_string(LASTS.count()),
      count_file);
  ASSERT_TRUE(native);
  const std::optional<std::uint16_t> port = start_session(*native);
  ASSERT_TRUE(port.has_value());
  const auto started = std::chrono::steady_clock::now();
  expect_page_over(*port, Family::IPV4);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, LASTS) << "the failure did not last";
  EXPECT_LT(took, LASTS + milliseconds(1000))
      << "served too long after the failure had passed";
  long tries = 0;
  std::ifstream(count_file) >> tries;
  std::remove(count_file.c_str());
  // 5, 10, 20, 40, 80 ms, then every 100 ms: about 15 in the second.
  EXPECT_GE(tries, 5);
  EXPECT_LE(tries, 30) << "accept was tried again without pausing";
  expect_next_line_is_probe_reply(*native);
}

// The failures that say the listening socket itself is gone end the
// session, silently, as when its window passes: EBADF and ENOTSOCK, and
// EINVAL once the socket no longer listens (here it was shut down).
TEST(AcceptFailure, ListeningSocketGoneEndsTheSessionSilently) {
  const std::vector<std::pair<const char*, std::string>> plans = {
      {"EBADF", "take " + std::to_string(EBADF) + " 1"},
      {"ENOTSOCK", "take " + std::to_string(ENOTSOCK) + " 1"},
      {"EINVAL, no longer listening", "shut"},
  };
  for (const auto& [name, plan] : plans) {
    SCOPED_TRACE(name);
    std::unique_ptr<NativeProcess> native = start_with_faults(plan);
    ASSERT_TRUE(native);
    const std::optional<std::uint16_t> port = start_session(*native);
    ASSERT_TRUE(port.has_value());
    lose_one_connection(*port);
    EXPECT_TRUE(port_refuses(*port, deadline_in(milliseconds(3000))));
    expect_next_line_is_probe_reply(*native);
    EXPECT_TRUE(still_running(*native));
    EXPECT_EQ(stderr_text(*native), "");
  }
}

#else

TEST(AcceptFailure, NeedsAPreloadedLibrary) {
  GTEST_SKIP() << "accept failures are injected by LD_PRELOAD, on Linux only";
}

#endif

}  // namespace
}  // namespace zelto
