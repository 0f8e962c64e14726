// Resets at every moment of a request: a local client that sends part or
// all of a request to the session's port and resets its connection
// (SO_LINGER 0, then close) at once, or a moment later, before its reply
// or the interim 100 reply has gone out. Whatever it sent, the listener's
// threads must fall idle again within a second, and the same session must
// go on serving its page and complete a correct sign-in.
//
// A reset that came before the interim reply to "Expect: 100-continue"
// was written left the I/O thread retrying a write with nothing to write:
// one core at 100 % for good, and the session never answered again.
//
// Idleness is read from the binary's processor time (/proc/PID/stat);
// where that cannot be read (macOS), only the serving and the sign-in are
// checked.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "gtest/gtest.h"

#include "harness.h"

namespace zelto {
namespace {

using std::chrono::milliseconds;

// The process is given this long after the last reset to fall idle, and
// then its processor time is measured over IDLE_WINDOW.
constexpr milliseconds SETTLE{1'000};
constexpr milliseconds IDLE_WINDOW{1'000};
// What an idle process may use in IDLE_WINDOW: the session's thread wakes
// once a second, the I/O threads not at all. A thread that spins uses
// the whole window.
constexpr double IDLE_CPU_SECONDS = 0.1;
// GET "/" asked this many times after the resets, each to be answered.
constexpr int PAGE_ASKS = 3;
constexpr milliseconds PAGE_WAIT{2'000};

constexpr std::string_view CREDENTIAL =
    R"({"idToken":"eyJhbGciOiJSUzI1NiJ9.e30.c2ln","providerId":"google.com"})";

// The session's own callback head, as the page's would be: the right Host
// and Origin, a JSON body of 2,000 bytes announced, and no body yet.
constexpr std::string_view CALLBACK_HEAD =
    "POST /callback HTTP/1.1\r\nHost: {H}\r\nOrigin: {O}\r\n"
    "Content-Type: application/json\r\nContent-Length: 2000\r\n";

struct ResetCase {
  std::string_view name;
  // What the client sends before its reset, with "{H}", "{O}" and "{P}"
  // (fill_marks).
  std::string request;
  // Connections that send it and reset, one after another.
  int times = 1;
  // The pause between the request sent and the reset.
  milliseconds before_reset{0};
};

std::string expect_head() {
  return std::string(CALLBACK_HEAD) + "Expect: 100-continue\r\n\r\n";
}

// Sends `request` on a new connection to `port` and resets it after
// `pause`. Records a failure when the connect or the send fails.
void send_and_reset(std::uint16_t port, std::string_view request,
                    milliseconds pause) {
  ConnectOutcome connected = connect_loopback(port, soon());
  ASSERT_EQ(connected.error, 0) << "connect: " << errno_text(connected.error);
  ASSERT_TRUE(send_bytes(connected.connection, request, soon()))
      << "the request could not be sent";
  if (pause.count() > 0) std::this_thread::sleep_for(pause);
  abort_connection(connected.connection);
}

class ResetMidRequest : public ::testing::TestWithParam<ResetCase> {};

TEST_P(ResetMidRequest, LeavesTheProcessIdleAndTheSessionServing) {
  const ResetCase& test = GetParam();
  std::unique_ptr<NativeProcess> native = start_native();
  ASSERT_NE(native, nullptr);
  const std::optional<std::uint16_t> port = start_session(*native);
  ASSERT_TRUE(port.has_value());
  const std::string request = fill_marks(test.request, *port);
  for (int i = 0; i < test.times; ++i) {
    SCOPED_TRACE("reset " + std::to_string(i + 1));
    send_and_reset(*port, request, test.before_reset);
  }

  std::this_thread::sleep_for(SETTLE);
  const std::optional<double> cpu =
      cpu_seconds_over(native->child.pid, IDLE_WINDOW);
#ifdef __linux__
  ASSERT_TRUE(cpu.has_value()) << "the processor time of the binary";
#endif
  if (cpu) {
    std::printf(
        "%.*s: %.2f s of processor time in the %lld ms from %lld ms "
        "after the last reset\n",
        static_cast<int>(test.name.size()), test.name.data(), *cpu,
        static_cast<long long>(IDLE_WINDOW.count()),
        static_cast<long long>(SETTLE.count()));
    EXPECT_LT(*cpu, IDLE_CPU_SECONDS)
        << "a thread of the binary is busy with nothing to do";
  }

  int answered = 0;
  for (int i = 0; i < PAGE_ASKS; ++i) {
    Result<HttpResponse> page =
        exchange(*port, get_request(*port, "/"), deadline_in(PAGE_WAIT));
    if (page.ok() && page.value().status == 200) {
      ++answered;
    } else {
      ADD_FAILURE() << "GET / " << i + 1 << ": "
                    << (page.ok()
                            ? "status " + std::to_string(page.value().status)
                            : page.error());
    }
  }
  EXPECT_EQ(answered, PAGE_ASKS) << "GET / answered with 200";

  Result<HttpResponse> signed_in =
      exchange(*port,
               callback_request(*port, page_posting(STATE, CREDENTIAL),
                                "Origin: " + origin_of(*port) + "\r\n"),
               soon());
  ASSERT_TRUE(signed_in.ok()) << "the correct callback: " << signed_in.error();
  EXPECT_EQ(signed_in.value().status, 200);
  const std::optional<std::string> line = read_line(*native, soon());
  ASSERT_TRUE(line.has_value()) << "no event line after the correct callback";
  EXPECT_EQ(*line, event_line(STATE, CREDENTIAL));
}

// Test names show the case's name, not its bytes. GoogleTest looks for
// this name.
// NOLINTNEXTLINE(readability-identifier-naming)
void PrintTo(const ResetCase& test, std::ostream* out) { *out << test.name; }

INSTANTIATE_TEST_SUITE_P(
    Resets, ResetMidRequest,
    ::testing::Values(
        ResetCase{"ExpectContinueHead", expect_head()},
        ResetCase{"ExpectContinueHeadTwentyTimes", expect_head(), 20},
        ResetCase{"ExpectContinueHeadAfterOneMillisecond", expect_head(), 1,
                  milliseconds(1)},
        ResetCase{"PageRequest", "GET / HTTP/1.1\r\nHost: {H}\r\n\r\n"},
        ResetCase{"LogoRequest",
                  "GET /zelto-logo.png HTTP/1.1\r\nHost: {H}\r\n\r\n"},
        ResetCase{"UnknownPath", "GET /missing HTTP/1.1\r\nHost: {H}\r\n\r\n"},
        ResetCase{"HeadTooLarge", "GET / HTTP/1.1\r\nHost: {H}\r\nX-Padding: " +
                                      std::string(70'000, 'a') + "\r\n\r\n"},
        ResetCase{"WrongHost", "GET / HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n"},
        ResetCase{"ShortBody",
                  std::string(CALLBACK_HEAD) + "\r\n" + std::string(500, 'x')},
        ResetCase{"HeadWithoutItsBody", std::string(CALLBACK_HEAD) + "\r\n"}),
    [](const ::testing::TestParamInfo<ResetCase>& param) {
      return std::string(param.param.name);
    });

}  // namespace
}  // namespace zelto
