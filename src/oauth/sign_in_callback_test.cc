/*
 * Drives the callback handler over a real loopback connection. The fixture binds a listener, a
 * client socket posts to it, and the test thread itself receives the request, has its body read
 * and passes it to the handler. A recording sink collects the events, and the reply is then read
 * from the same socket. The guard and the routing are not run here, so only the handler's own
 * checks decide the outcome.
 */
#include "oauth/sign_in_callback.h"

#include <poll.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "support/json_text.h"
#include "support/loopback_client.h"

namespace zelto {
namespace {

using std::chrono::milliseconds;

// 36 characters with digits, both letter cases and a hyphen, so it has the form
// check_provider_and_state accepts.
const std::string STATE = "0123456789abcdef0123456789ABCDEF-123";

TEST(SignedInPage, IsTheFixedConfirmationPage) {
  EXPECT_EQ(SIGNED_IN_PAGE.size(), 580u);
  EXPECT_EQ(SIGNED_IN_PAGE.rfind("<!doctype html><html><head>", 0), 0u);
  EXPECT_TRUE(SIGNED_IN_PAGE.ends_with("</main></body></html>"));
  EXPECT_EQ(SIGNED_IN_PAGE.find('\n'), std::string_view::npos);
  // The check mark is three bytes in UTF-8, and the 580 above counts bytes.
  EXPECT_NE(SIGNED_IN_PAGE.find("<div class=\"check\">\xe2\x9c\x93</div>"),
            std::string_view::npos);
  EXPECT_NE(SIGNED_IN_PAGE.find("<h1>You're signed in</h1>"),
            std::string_view::npos);
  EXPECT_EQ(INVALID_CALLBACK.size(), 25u);
}

// A session with a live listener, and a client that posts to it; the test
// plays the session's thread.
struct CallbackFixture : ::testing::Test {
  void SetUp() override {
    http::ListenerLimits limits;
    limits.io_timeout = milliseconds(300);
    // Shorter than the 2000 ms that post waits, so a body that never completes comes back as a
    // request within that wait.
    limits.body_timeout = milliseconds(500);
    Result<http::Listener> bound =
        http::bind_listener({.primary = "127.0.0.1", .secondary = ""}, limits);
    ASSERT_TRUE(bound.ok()) << bound.error();
    session.provider = "google";
    session.state = STATE;
    // Read before the listener is moved into the session. The page stays null, as the handler does
    // not use it.
    session.port = *http::bound_port(bound.value());
    session.listener = std::move(bound).value();
  }
  void TearDown() override {
    if (client >= 0) ::close(client);
    // Empty when SetUp stopped at a failed bind; there is nothing to close then.
    if (session.listener.state)
      http::close_listener(std::move(session.listener));
  }

  // Posts `bytes` after the head and hands the request, body read, back.
  std::optional<http::Request> post(std::string_view head_end,
                                    std::string_view bytes, bool shut = false) {
    client = loopback::connect_to(session.port);
    EXPECT_GE(client, 0);
    const std::string head = "POST /callback HTTP/1.1\r\nHost: localhost\r\n" +
                             std::string(head_end);
    EXPECT_TRUE(loopback::send_text(client, head + std::string(bytes)));
    if (shut) ::shutdown(client, SHUT_WR);
    Result<std::optional<http::Request>> got =
        http::receive(session.listener, milliseconds(2000));
    if (!got.ok() || !got.value()) return std::nullopt;
    // The first receive yields the head only. Reading the body gives the request away, and a
    // second receive on the same listener returns it with its body and status filled in.
    http::read_body(std::move(*got.value()), MAX_CALLBACK_BODY);
    got = http::receive(session.listener, milliseconds(2000));
    if (!got.ok() || !got.value()) return std::nullopt;
    return std::move(*got.value());
  }

  // Calls the handler with a sink that records each event as text, and
  // whether the browser had heard anything when the event was handed on.
  bool handle(http::Request request) {
    const EventSink sink = [this](Json event) {
      // A poll with zero timeout only looks: a positive result means the client socket already has
      // something to read, so a reply came before the event.
      pollfd waiting{client, POLLIN, 0};
      answered_before_event =
          answered_before_event || ::poll(&waiting, 1, 0) > 0;
      events.push_back(to_json_text(event));
    };
    return handle_sign_in_callback(session, std::move(request), sink);
  }

  std::string answer() const {
    return loopback::read_some(client, milliseconds(2000));
  }

  SignInSession session;
  int client = -1;
  std::vector<std::string> events;
  bool answered_before_event = false;
};

// The credential's keys are deliberately out of order, "b" before "a"; the expected event text has
// them sorted.
std::string posting(std::string_view provider, std::string_view state) {
  return R"({"provider":")" + std::string(provider) + R"(","state":")" +
         std::string(state) + R"(","credential":{"b":1,"a":[true,null]}})";
}

// Ends the headers as well as supplying the body, so callers pass an empty `head_end` with it.
std::string with_length(std::string_view body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

TEST_F(CallbackFixture, AcceptedPostingGoesToTheSinkBeforeTheBrowserHears) {
  std::optional<http::Request> request =
      post("", with_length(posting("google", STATE)));
  ASSERT_TRUE(request);
  EXPECT_TRUE(handle(std::move(*request)));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(
      events[0],
      R"({"event":"desktop-oauth-callback","payload":{"credential":{"a":[true,null],"b":1},"provider":"google","state":")" +
          STATE + R"("}})");
  EXPECT_FALSE(answered_before_event);
  const std::string reply = answer();
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html; "
                        "charset=utf-8\r\nCache-Control: no-store\r\n",
                        0),
            0u)
      << reply;
  EXPECT_TRUE(reply.ends_with(SIGNED_IN_PAGE));
}

TEST_F(CallbackFixture, AValueCompleteBeforeTheCutIsAccepted) {
  std::string body = posting("google", STATE);
  // Padding with spaces fills the cap exactly, so the "x" added below is the first byte past it.
  // It would spoil the JSON if it were read, but the handler sees only the value and trailing
  // blanks.
  body.resize(MAX_CALLBACK_BODY, ' ');
  std::optional<http::Request> request =
      post("Content-Length: 2000000\r\n\r\n", body + "x");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->body_status, http::BodyStatus::CUT);
  EXPECT_TRUE(handle(std::move(*request)));
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(CallbackFixture, RefusalsAnswer400AndHandNothingOn) {
  struct Case {
    const char* name;
    std::string head_end;
    std::string bytes;
    bool shut;
  };
  // Each row fails for one reason. The other state differs in its first character only and keeps
  // its length; "Google" differs in case. Two rows promise 500 bytes and send a complete, matching
  // value that is shorter: one then shuts the sending side, the other stays silent until the body
  // timeout. Unlike a body cut at the cap, these are refused whatever they contain. "zz" is no
  // hexadecimal chunk size, and the byte ff never occurs in UTF-8.
  const Case cases[] = {
      {"another state", "",
       with_length(posting("google", "1" + STATE.substr(1))), false},
      {"another provider", "", with_length(posting("Google", STATE)), false},
      {"broken off", "Content-Length: 500\r\n\r\n", posting("google", STATE),
       true},
      {"timed out", "Content-Length: 500\r\n\r\n", posting("google", STATE),
       false},
      {"malformed coding", "Transfer-Encoding: chunked\r\n\r\n", "zz\r\n",
       false},
      {"not UTF-8", "", with_length("{\"provider\":\"\xff\"}"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<http::Request> request = post(c.head_end, c.bytes, c.shut);
    ASSERT_TRUE(request);
    EXPECT_FALSE(handle(std::move(*request)));
    EXPECT_TRUE(events.empty());
    const std::string reply = answer();
    EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\nInvalid sign-in callback.")) << reply;
    ::close(client);
    // Keeps TearDown from closing the same descriptor again.
    client = -1;
  }
}

}  // namespace
}  // namespace zelto
