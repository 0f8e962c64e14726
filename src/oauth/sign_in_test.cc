/*
 * Tests the check of a session's inputs, the text of its URL, and the serving of its page over
 * real loopback connections. open_session binds a listener and puts it, with a tiny page, into a
 * session. Each serving test notes the port, moves the session into a thread that runs
 * serve_sign_in, and acts as the client from its own thread. The two durations handed over are the
 * window and the last wait after it. The join comes before the last can_connect, which then shows
 * that the port is released once serving has returned.
 */
#include "oauth/sign_in.h"

#include <thread>

#include <gtest/gtest.h>

#include "support/joining_thread.h"
#include "support/loopback_client.h"

namespace zelto {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using loopback::can_connect;
using loopback::exchange;

TEST(CheckProviderAndState, ReturnsTheFirstFailure) {
  const std::string uuid = "123e4567-e89b-12d3-a456-426614174000";
  struct Case {
    std::string provider;
    std::string state;
    std::string_view error;
  };
  // An empty error means accepted. 36 hex digits or dashes suffice wherever the dashes stand, so
  // 36 dashes pass. The refused states from "g23e4567" on keep the length at 36 bytes, so that
  // only a character can be at fault, such as the two bytes of an accented letter or a final NUL.
  // "Google" with "bad" has two faults and shows that the provider is checked first.
  const Case cases[] = {
      {"google", uuid, {}},
      {"google", "123E4567-E89B-12D3-A456-426614174000", {}},
      {"google", std::string(36, 'f'), {}},
      {"google", std::string(36, '-'), {}},
      {"google", "0123456789abcdefABCDEF0123456789abcd", {}},
      {"Google", uuid, UNSUPPORTED_PROVIDER},
      {"google ", uuid, UNSUPPORTED_PROVIDER},
      {"github", uuid, UNSUPPORTED_PROVIDER},
      {"", uuid, UNSUPPORTED_PROVIDER},
      {"Google", "bad", UNSUPPORTED_PROVIDER},
      {"google", uuid.substr(1), INVALID_STATE},
      {"google", uuid + "0", INVALID_STATE},
      {"google", "", INVALID_STATE},
      {"google", "g23e4567-e89b-12d3-a456-426614174000", INVALID_STATE},
      {"google", "_23e4567-e89b-12d3-a456-426614174000", INVALID_STATE},
      {"google", " 23e4567-e89b-12d3-a456-426614174000", INVALID_STATE},
      {"google", "{23e4567-e89b-12d3-a456-42661417400}", INVALID_STATE},
      {"google",
       "\xc3\xa9"
       "3e4567-e89b-12d3-a456-426614174000",
       INVALID_STATE},
      {"google", std::string("123e4567-e89b-12d3-a456-42661417400\0", 36),
       INVALID_STATE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider + " / " + c.state);
    EXPECT_EQ(check_provider_and_state(c.provider, c.state), c.error);
  }
}

TEST(SignInUrl, NamesThePortInDecimal) {
  EXPECT_EQ(sign_in_url(8080), "http://localhost:8080/");
  EXPECT_EQ(sign_in_url(1), "http://localhost:1/");
  EXPECT_EQ(sign_in_url(65535), "http://localhost:65535/");
}

// A page of three pieces, "the page".
std::shared_ptr<const ServedPage> test_page() {
  auto page = std::make_shared<ServedPage>();
  page->insertions = "page";
  // The third piece is a view into `insertions`, so that string is filled first and left alone
  // afterwards. The array's other four views stay empty.
  page->pieces = {"the", " ", page->insertions};
  return page;
}

// Where the sessions of these tests send their events: none completes.
void no_events(Json) { ADD_FAILURE() << "unexpected event"; }

SignInSession open_session() {
  Result<http::Listener> listener =
      http::bind_listener(http::ListenAddresses{}, http::ListenerLimits{});
  EXPECT_TRUE(listener.ok());
  // Read here, since the initializer below moves the listener away.
  const std::uint16_t port = *http::bound_port(listener.value());
  return SignInSession{
      .page = test_page(),
      .provider = "google",
      .state = std::string(36, 'a'),
      .listener = std::move(listener).value(),
      .port = port,
  };
}

TEST(ServeSignIn, EndsWhenTheWindowHasPassedAndReleasesThePort) {
  SignInSession session = open_session();
  const std::uint16_t port = session.port;
  // Taken before the thread starts, so the measured time cannot come out shorter than the serving
  // itself.
  const auto started = Clock::now();
  JoiningThread serving(serve_sign_in, std::move(session), milliseconds(400),
                        milliseconds(100), no_events);
  ASSERT_TRUE(can_connect(port));
  serving.join();
  const auto took = Clock::now() - started;
  EXPECT_GE(took, milliseconds(400));
  // The last wait ends by 500 ms; the rest is room for a loaded machine.
  EXPECT_LT(took, milliseconds(400 + 100 + 300));
  EXPECT_FALSE(can_connect(port));
}

TEST(ServeSignIn, ServesARequestThatArrivesDuringTheLastWait) {
  SignInSession session = open_session();
  const std::uint16_t port = session.port;
  // The window closes at 300 ms and the last wait at 900 ms, so a request sent at about 450 ms
  // falls between the two.
  JoiningThread serving(serve_sign_in, std::move(session), milliseconds(300),
                        milliseconds(600), no_events);
  const std::string host = "localhost:" + std::to_string(port);
  std::this_thread::sleep_for(milliseconds(450));  // past the window
  const std::string answer =
      exchange(port, "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 1000);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nthe page")) << answer;
  serving.join();
  EXPECT_FALSE(can_connect(port));
}

TEST(ServeSignIn, ServesUntilTheWindowEvenWhenRequestsKeepComing) {
  SignInSession session = open_session();
  const std::uint16_t port = session.port;
  const auto started = Clock::now();
  JoiningThread serving(serve_sign_in, std::move(session), milliseconds(300),
                        milliseconds(50), no_events);
  const std::string wrong_host =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  // Requests keep coming until the session stops answering; every answer
  // is the guard's, and the stream does not keep the session open.
  for (;;) {
    const std::string answer = exchange(port, wrong_host, 12);
    // An empty answer is how this client sees that the session has stopped.
    if (answer.empty()) break;
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 403");
    ASSERT_LT(Clock::now() - started, milliseconds(2000));
  }
  const auto stopped = Clock::now() - started;
  EXPECT_GE(stopped, milliseconds(300));
  EXPECT_LT(stopped, milliseconds(300 + 50 + 300));
  serving.join();
  EXPECT_FALSE(can_connect(port));
}

}  // namespace
}  // namespace zelto
