// POST "/callback" on the sign-in listener of a running zelto-native: which
// postings complete a sign-in, what the desktop application then reads on
// standard output, and what the browser gets.
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

#include "harness.h"
#include "support/joining_thread.h"

namespace zelto {
namespace {

using std::chrono::milliseconds;

constexpr std::size_t LIMIT = 1'048'576;

// The confirmation page, byte for byte.
constexpr std::string_view SIGNED_IN =
    "<!doctype html><html><head><meta charset=\"utf-8\"><meta "
    "name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
    "<title>Signed in to Zelto</title><style>body{min-height:100vh;margin:0;"
    "display:grid;place-items:center;font-family:-apple-system,"
    "BlinkMacSystemFont,\"Segoe UI\",sans-serif;background:#faf8ff;"
    "color:#0d1b33}.card{text-align:center;padding:44px}.check{font-size:"
    "44px;color:#22a06b}p{color:#59617a}</style></head><body><main "
    "class=\"card\"><div class=\"check\">\xE2\x9C\x93</div><h1>You're signed "
    "in</h1><p>You can close this tab and return to Zelto Desktop.</p>"
    "</main></body></html>";

constexpr std::string_view JSON_TYPE = "Content-Type: application/json\r\n";

// The sign-in page's own credential, as posted and as re-written.
constexpr std::string_view CREDENTIAL_POSTED =
    R"({"providerId":"google.com","signInMethod":"google.com",)"
    R"("oauthIdToken":"eyJhbGciOiJSUzI1NiJ9.e30.c2ln",)"
    R"("oauthAccessToken":"ya29.a0Af"})";
constexpr std::string_view CREDENTIAL_EMITTED =
    R"({"oauthAccessToken":"ya29.a0Af",)"
    R"("oauthIdToken":"eyJhbGciOiJSUzI1NiJ9.e30.c2ln",)"
    R"("providerId":"google.com","signInMethod":"google.com"})";

enum class Framing { LENGTH, CHUNKED, NO_BODY };

struct Posting {
  std::string body;
  // Header lines between Host and the framing, with "{O}" and friends.
  std::string headers = std::string(JSON_TYPE);
  Framing framing = Framing::LENGTH;
};

// The whole request for `posting` to the session at `port`.
std::string request_for(std::uint16_t port, const Posting& posting) {
  std::string request = "POST /callback HTTP/1.1\r\nHost: " + host_of(port) +
                        "\r\n" + fill_marks(posting.headers, port);
  switch (posting.framing) {
    case Framing::LENGTH:
      request += "Content-Length: " + std::to_string(posting.body.size()) +
                 "\r\n\r\n" + posting.body;
      break;
    case Framing::NO_BODY:
      request += "\r\n";
      break;
    case Framing::CHUNKED: {
      // Three chunks, an extension on the first, and a trailer field.
      request += "Transfer-Encoding: chunked\r\n\r\n";
      const std::size_t third = posting.body.size() / 3;
      const std::string_view body = posting.body;
      const std::string_view parts[] = {body.substr(0, third),
                                        body.substr(third, third),
                                        body.substr(2 * third)};
      bool first = true;
      for (std::string_view part : parts) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx", part.size());
        request += size;
        if (first) request += ";note=1";
        first = false;
        request += "\r\n" + std::string(part) + "\r\n";
      }
      request += "0\r\nX-Trailer: 1\r\n\r\n";
      break;
    }
  }
  return request;
}

Posting json_posting(std::string body) { return Posting{std::move(body)}; }

// The first bytes of a long text, for failure messages.
std::string abbreviated(std::string_view text) {
  if (text.size() <= 400) return std::string(text);
  return std::string(text.substr(0, 400)) + "… (" +
         std::to_string(text.size()) + " bytes)";
}

std::string upper_case(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// The state of session `i` in tests that run several: STATE with its first
// character replaced.
std::string state_number(int i) {
  std::string state(STATE);
  state[0] = "0123456789abcdef"[i % 16];
  return state;
}

void expect_refused(const Result<HttpResponse>& response) {
  ASSERT_TRUE(response.ok()) << response.error();
  const HttpResponse& reply = response.value();
  EXPECT_EQ(reply.status, 400) << reply.status_line;
  EXPECT_EQ(header_values(reply, "Content-Type"),
            std::vector<std::string>{"text/plain; charset=UTF-8"});
  EXPECT_TRUE(header_values(reply, "Cache-Control").empty());
  EXPECT_EQ(reply.body, "Invalid sign-in callback.");
}

// The browser got the confirmation page, the application exactly one event
// line with `state` and `credential`, and the session's port is closed.
void expect_accepted(NativeProcess& native, std::uint16_t port,
                     const Result<HttpResponse>& response,
                     std::string_view state, std::string_view credential) {
  ASSERT_TRUE(response.ok()) << response.error();
  const HttpResponse& reply = response.value();
  EXPECT_EQ(reply.status, 200) << reply.status_line << "\n"
                               << abbreviated(reply.body);
  EXPECT_EQ(header_values(reply, "Content-Type"),
            std::vector<std::string>{"text/html; charset=utf-8"});
  EXPECT_EQ(header_values(reply, "Cache-Control"),
            std::vector<std::string>{"no-store"});
  EXPECT_EQ(reply.body, SIGNED_IN);
  const std::optional<std::string> line =
      read_line(native, deadline_in(milliseconds(10'000)));
  ASSERT_TRUE(line.has_value()) << "no event line";
  const std::string expected = event_line(state, credential);
  EXPECT_TRUE(*line == expected) << "got    " << abbreviated(*line)
                                 << "\nwanted " << abbreviated(expected);
  expect_next_line_is_probe_reply(native);
  EXPECT_TRUE(port_refuses(port, soon()));
}

class SignInCallback : public ::testing::Test {
 protected:
  void SetUp() override {
    native = start_native();
    ASSERT_TRUE(native);
  }

  void TearDown() override {
    if (native) {
      EXPECT_EQ(stderr_text(*native), "");
    }
  }

  std::unique_ptr<NativeProcess> native;
};

TEST_F(SignInCallback, PagePostingCompletesTheSignIn) {
  const std::optional<std::uint16_t> port = start_session(*native);
  ASSERT_TRUE(port.has_value());
  Posting posting = json_posting(page_posting(STATE, CREDENTIAL_POSTED));
  posting.headers = "Origin: {O}\r\nContent-Type: application/json\r\n";
  Result<HttpResponse> response =
      exchange(*port, request_for(*port, posting), soon());
  expect_accepted(*native, *port, response, STATE, CREDENTIAL_EMITTED);
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response.value().body.size(), 580u);
}

TEST_F(SignInCallback, AcceptedPostings) {
  struct AcceptCase {
    std::string name;
    Posting posting;
    std::string credential;  // as the application must read it
  };
  const std::string state(STATE);
  const std::string emitted(CREDENTIAL_EMITTED);
  const auto posting_with = [&](std::string_view credential) {
    return json_posting(page_posting(STATE, credential));
  };
  const auto with_headers = [](Posting posting, std::string headers) {
    posting.headers = std::move(headers);
    return posting;
  };
  const auto chunked = [](Posting posting) {
    posting.framing = Framing::CHUNKED;
    return posting;
  };
  const std::vector<AcceptCase> cases = {
      {"members in the order state, credential, provider",
       json_posting(R"({"state":")" + state + R"(","credential":)" +
                    std::string(CREDENTIAL_POSTED) +
                    R"(,"provider":"google"})"),
       emitted},
      {"a further member is skipped",
       json_posting(R"({"provider":"google","extra":[1,{"a":null}],)"
                    R"("state":")" +
                    state + R"(","credential":{"t":1}})"),
       R"({"t":1})"},
      {"a member named Provider is another member",
       json_posting(R"({"Provider":"github","provider":"google","state":")" +
                    state + R"(","credential":1})"),
       "1"},
      {"array form",
       json_posting(R"(["google",")" + state + R"(",{"b":[true],"a":"x"}])"),
       R"({"a":"x","b":[true]})"},
      {"credential null", posting_with("null"), "null"},
      {"credential true", posting_with("true"), "true"},
      {"credential a number", posting_with("42"), "42"},
      {"credential negative", posting_with("-7"), "-7"},
      {"credential largest unsigned", posting_with("18446744073709551615"),
       "18446744073709551615"},
      {"credential 1.50", posting_with("1.50"), "1.5"},
      {"credential 0.1", posting_with("0.1"), "0.1"},
      {"credential 1e-400 becomes zero", posting_with("1e-400"), "0.0"},
      {"credential a string", posting_with(R"("tok")"), R"("tok")"},
      {"credential an array", posting_with(R"([1,"a",null,[]])"),
       R"([1,"a",null,[]])"},
      {"credential empty object", posting_with("{}"), "{}"},
      {"members re-ordered", posting_with(R"({"b":1,"a":2})"),
       R"({"a":2,"b":1})"},
      {"repeated member keeps the last", posting_with(R"({"a":1,"a":2})"),
       R"({"a":2})"},
      {"white space dropped", posting_with(" { \"a\" :\t[ 1 , 2 ]\r\n} "),
       R"({"a":[1,2]})"},
      {"escape for A", posting_with(R"("\u0041")"), R"("A")"},
      {"escape for e acute", posting_with(R"("\u00e9")"), "\"\xC3\xA9\""},
      {"surrogate pair", posting_with(R"("\ud83d\ude00")"),
       "\"\xF0\x9F\x98\x80\""},
      {"escaped solidus", posting_with(R"("x\/y")"), R"("x/y")"},
      {"control escapes", posting_with(R"("\u001F\n\u0000\"\\\u007f")"),
       std::string(R"("\u001f\n\u0000\"\\)") + "\x7F\""},
      {"followed by a newline", json_posting(page_posting(STATE, "1") + "\n"),
       "1"},
      {"surrounded by white space",
       json_posting(" \r\n\t" + page_posting(STATE, "1") + " \r\n\t "), "1"},
      {"content type text/plain",
       with_headers(posting_with("1"), "Content-Type: text/plain\r\n"), "1"},
      {"no content type", with_headers(posting_with("1"), ""), "1"},
      {"provider spelled with an escape",
       json_posting(R"({"provider":"\u0067oogle","state":")" + state +
                    R"(","credential":1})"),
       "1"},
      {"provider all escapes",
       json_posting(
           R"({"provider":"\u0067\u006F\u006f\u0067\u006c\u0065","state":")" +
           state + R"(","credential":1})"),
       "1"},
      {"state spelled with an escape",
       json_posting(R"({"provider":"google","state":"\u0030)" +
                    state.substr(1) + R"(","credential":1})"),
       "1"},
      {"member names spelled with escapes",
       json_posting(R"({"\u0070rovider":"google","st\u0061te":")" + state +
                    R"(","cr\u0065dential":1})"),
       "1"},
      {"127 levels with the outer object",
       posting_with(repeat("[", 126) + repeat("]", 126)),
       repeat("[", 126) + repeat("]", 126)},
      {"127 levels with the outer array",
       json_posting(R"(["google",")" + state + "\"," + repeat("[", 126) +
                    repeat("]", 126) + "]"),
       repeat("[", 126) + repeat("]", 126)},
      {"a skipped member nested deeper than the limit",
       json_posting(R"({"provider":"google","deep":)" + repeat("[", 300) +
                    repeat("]", 300) + R"(,"state":")" + state +
                    R"(","credential":1})"),
       "1"},
      {"chunked body", chunked(posting_with(CREDENTIAL_POSTED)), emitted},
      {"Origin equal to the listener's",
       with_headers(posting_with("1"),
                    "Origin: {O}\r\nContent-Type: application/json\r\n"),
       "1"},
  };
  for (const AcceptCase& test : cases) {
    SCOPED_TRACE(test.name);
    const std::optional<std::uint16_t> port = start_session(*native);
    ASSERT_TRUE(port.has_value());
    Result<HttpResponse> response =
        exchange(*port, request_for(*port, test.posting), soon());
    expect_accepted(*native, *port, response, STATE, test.credential);
  }
}

TEST_F(SignInCallback, RefusedPostingsLeaveTheSessionServing) {
  const std::optional<std::uint16_t> port = start_session(*native);
  ASSERT_TRUE(port.has_value());
  const std::string state(STATE);
  const auto posting = [](std::string provider_json, std::string state_json,
                          std::string credential_json) {
    return json_posting(R"({"provider":)" + provider_json + R"(,"state":)" +
                        state_json + R"(,"credential":)" + credential_json +
                        "}");
  };
  const std::string q_state = "\"" + state + "\"";
  const auto raw = [](std::string body) { return Posting{std::move(body)}; };
  Posting no_body{""};
  no_body.framing = Framing::NO_BODY;
  const std::vector<std::pair<std::string, Posting>> cases = {
      {"state in capitals",
       posting(R"("google")", "\"" + upper_case(state) + "\"", "1")},
      {"provider Google", posting(R"("Google")", q_state, "1")},
      {"provider with a trailing space", posting(R"("google ")", q_state, "1")},
      {"state with a trailing space",
       posting(R"("google")", "\"" + state + " \"", "1")},
      {"state one byte short",
       posting(R"("google")", "\"" + state.substr(1) + "\"", "1")},
      {"state with an escaped NUL after it",
       posting(R"("google")", "\"" + state + "\\u0000\"", "1")},
      {"state with another character escaped",
       posting(R"("google")", "\"\\u0031" + state.substr(1) + "\"", "1")},
      {"state of another session",
       posting(R"("google")", "\"" + state_number(9) + "\"", "1")},
      {"state a number", posting(R"("google")", "5", "1")},
      {"state null", posting(R"("google")", "null", "1")},
      {"provider null", posting("null", q_state, "1")},
      {"provider in an array", posting(R"(["google"])", q_state, "1")},
      {"credential missing",
       raw(R"({"provider":"google","state":)" + q_state + "}")},
      {"provider missing",
       raw(R"({"state":)" + q_state + R"(,"credential":1})")},
      {"state missing", raw(R"({"provider":"google","credential":1})")},
      {"provider spelled Provider", raw(R"({"Provider":"google","state":)" +
                                        q_state + R"(,"credential":1})")},
      {"provider twice, same value",
       raw(R"({"provider":"google","provider":"google","state":)" + q_state +
           R"(,"credential":1})")},
      {"state twice", raw(R"({"provider":"google","state":)" + q_state +
                          R"(,"state":)" + q_state + R"(,"credential":1})")},
      {"credential twice", raw(R"({"provider":"google","state":)" + q_state +
                               R"(,"credential":1,"credential":1})")},
      {"followed by x", raw(page_posting(STATE, "1") + "x")},
      {"followed by a second object",
       raw(page_posting(STATE, "1") + page_posting(STATE, "1"))},
      {"trailing comma", raw(page_posting(STATE, "[1,]"))},
      {"single quotes", raw("{'provider':'google'}")},
      {"unterminated", raw(page_posting(STATE, "{\"a\":1"))},
      {"comment", raw(page_posting(STATE, "1") + "// done")},
      {"raw control character", raw(page_posting(STATE, "\"a\x01z\""))},
      {"empty body", raw("")},
      {"white space only", raw(" \r\n\t ")},
      {"no body at all", no_body},
      {"byte order mark", raw("\xEF\xBB\xBF" + page_posting(STATE, "1"))},
      {"lone 0xFF in a string", raw(page_posting(STATE, "\"a\xFFz\""))},
      {"overlong encoding", raw(page_posting(STATE, "\"\xC0\xAF\""))},
      {"lone surrogate escape", raw(page_posting(STATE, R"("\ud800")"))},
      {"number too large", raw(page_posting(STATE, "1e400"))},
      {"128 levels",
       raw(page_posting(STATE, repeat("[", 127) + repeat("]", 127)))},
      {"array of two", raw(R"(["google",)" + q_state + "]")},
      {"array of four", raw(R"(["google",)" + q_state + ",1,2]")},
      {"array in another order", raw("[" + q_state + R"(,"google",1])")},
      {"array with provider as a number", raw("[1," + q_state + ",1]")},
      {"null", raw("null")},
      {"true", raw("true")},
      {"a number", raw("42")},
      {"a string", raw(R"("google")")},
      {"empty object", raw("{}")},
      {"chunked body of the wrong state",
       [&] {
         Posting p =
             posting(R"("google")", "\"" + upper_case(state) + "\"", "1");
         p.framing = Framing::CHUNKED;
         return p;
       }()},
  };
  for (const auto& [name, test] : cases) {
    SCOPED_TRACE(name);
    expect_refused(exchange(*port, request_for(*port, test), soon()));
  }
  expect_still_serving(*native, *port);
  // After all that, the right posting still completes the sign-in.
  expect_accepted(*native, *port,
                  exchange(*port,
                           request_for(*port, json_posting(page_posting(
                                                  STATE, CREDENTIAL_POSTED))),
                           soon()),
                  STATE, CREDENTIAL_EMITTED);
}

TEST_F(SignInCallback, RefusalsCanShareOneConnection) {
  const std::optional<std::uint16_t> port = start_session(*native);
  ASSERT_TRUE(port.has_value());
  ConnectOutcome connected = connect_loopback(*port, soon());
  ASSERT_EQ(connected.error, 0);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(send_bytes(
        connected.connection,
        request_for(*port, json_posting(page_posting(state_number(9), "1"))),
        soon()));
    expect_refused(read_response(connected.connection, soon()));
  }
  ASSERT_TRUE(send_bytes(
      connected.connection,
      request_for(*port, json_posting(page_posting(STATE, "2"))), soon()));
  expect_accepted(*native, *port, read_response(connected.connection, soon()),
                  STATE, "2");
}

TEST_F(SignInCallback, BodiesAreCutAtOneMebibyte) {
  const std::string head = R"({"provider":"google","state":")" +
                           std::string(STATE) + R"(","credential":")";
  // A posting of exactly `total` bytes whose credential is a string of a's.
  const auto string_posting = [&](std::size_t total) {
    return head + std::string(total - head.size() - 2, 'a') + "\"}";
  };
  const std::string short_posting = page_posting(STATE, R"("short")");
  // `short_posting`, spaces up to byte `at` and then `rest`.
  const auto padded = [&](std::size_t at, std::string_view rest) {
    return short_posting + std::string(at - short_posting.size(), ' ') +
           std::string(rest);
  };
  struct CutCase {
    std::string name;
    std::string body;
    std::string announced;   // Content-Length, when not the body's size
    std::string credential;  // empty: refused
  };
  const std::vector<CutCase> cases = {
      {"exactly the limit", string_posting(LIMIT), "",
       "\"" + std::string(LIMIT - head.size() - 2, 'a') + "\""},
      {"one byte over: the closing brace is cut off", string_posting(LIMIT + 1),
       "", ""},
      {"value and spaces before the cut, text after it",
       padded(LIMIT, "not json"), "", R"("short")"},
      {"text just before the cut", padded(LIMIT - 1, "x and more"), "", ""},
      {"the cut splits a two-byte character", padded(LIMIT - 1, "\xC3\xA9"), "",
       ""},
      {"a far longer body announced, the limit sent", padded(LIMIT, ""),
       "100000000", R"("short")"},
  };
  for (const CutCase& test : cases) {
    SCOPED_TRACE(test.name);
    const std::optional<std::uint16_t> port = start_session(*native);
    ASSERT_TRUE(port.has_value());
    std::string request =
        "POST /callback HTTP/1.1\r\nHost: " + host_of(*port) +
        "\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        (test.announced.empty() ? std::to_string(test.body.size())
                                : test.announced) +
        "\r\n\r\n" + test.body;
    Result<HttpResponse> response =
        exchange(*port, request, deadline_in(milliseconds(10'000)));
    if (test.credential.empty()) {
      expect_refused(response);
      expect_still_serving(*native, *port);
    } else {
      expect_accepted(*native, *port, response, STATE, test.credential);
    }
  }
}

TEST_F(SignInCallback, ExpectContinueGetsTheInterimReplyFirst) {
  const std::optional<std::uint16_t> port = start_session(*native);
  ASSERT_TRUE(port.has_value());
  const std::string good = page_posting(STATE, "1");
  const std::string bad = page_posting(state_number(9), "1");
  const std::vector<std::pair<std::string, std::string>> rounds = {
      {"Expect: 100-continue", bad}, {"expect: 100-Continue", good}};
  for (std::size_t round = 0; round < rounds.size(); ++round) {
    const auto& [expect, body] = rounds[round];
    SCOPED_TRACE(expect);
    ConnectOutcome connected = connect_loopback(*port, soon());
    ASSERT_EQ(connected.error, 0);
    Connection& connection = connected.connection;
    ASSERT_TRUE(send_bytes(
        connection,
        "POST /callback HTTP/1.1\r\nHost: " + host_of(*port) + "\r\n" + expect +
            "\r\nContent-Type: application/json\r\n"
            "Content-Length: " +
            std::to_string(body.size()) + "\r\n\r\n",
        soon()));
    Result<HttpResponse> interim = read_response(connection, soon());
    ASSERT_TRUE(interim.ok()) << interim.error();
    EXPECT_EQ(interim.value().status_line, "HTTP/1.1 100 Continue");
    ASSERT_TRUE(send_bytes(connection, body, soon()));
    Result<HttpResponse> final_reply = read_response(connection, soon());
    if (round == 0) {
      expect_refused(final_reply);
    } else {
      expect_accepted(*native, *port, final_reply, STATE, "1");
    }
  }
}

TEST_F(SignInCallback, BrowserGoneBeforeTheReplyStillCompletes) {
  const std::optional<std::uint16_t> port = start_session(*native);
  ASSERT_TRUE(port.has_value());
  {
    ConnectOutcome connected = connect_loopback(*port, soon());
    ASSERT_EQ(connected.error, 0);
    ASSERT_TRUE(send_bytes(connected.connection,
                           request_for(*port, json_posting(page_posting(
                                                  STATE, CREDENTIAL_POSTED))),
                           soon()));
  }  // closed without reading
  const std::optional<std::string> line = read_line(*native, soon());
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, event_line(STATE, CREDENTIAL_EMITTED));
  expect_next_line_is_probe_reply(*native);
  EXPECT_TRUE(port_refuses(*port, soon()));
}

TEST_F(SignInCallback, NothingOfTheSessionRemainsAfterCompletion) {
  const std::optional<std::uint16_t> port = start_session(*native);
  ASSERT_TRUE(port.has_value());
  // A browser connection that is already open when the sign-in completes.
  ConnectOutcome idle = connect_loopback(*port, soon());
  ASSERT_EQ(idle.error, 0);
  ASSERT_TRUE(send_bytes(idle.connection, get_request(*port, "/"), soon()));
  Result<HttpResponse> served = read_response(idle.connection, soon());
  ASSERT_TRUE(served.ok()) << served.error();
  EXPECT_EQ(served.value().status, 200);

  expect_accepted(
      *native, *port,
      exchange(*port,
               request_for(*port, json_posting(page_posting(STATE, "1"))),
               soon()),
      STATE, "1");

  // A second correct posting on the old connection completes nothing.
  send_bytes(idle.connection,
             request_for(*port, json_posting(page_posting(STATE, "2"))),
             soon());
  Result<HttpResponse> late = read_response(idle.connection, soon());
  if (late.ok()) {
    EXPECT_NE(late.value().status, 200);
  }
  expect_next_line_is_probe_reply(*native);
}

// The event line is complete and flushed before the browser gets its
// reply: while the application does not read, the reply does not come.
TEST_F(SignInCallback, EventLineGoesOutBeforeTheBrowserIsAnswered) {
  const std::optional<std::uint16_t> port = start_session(*native);
  ASSERT_TRUE(port.has_value());
  // Far more than a pipe holds, so the event cannot be written at once.
  const std::string credential =
      "\"" + std::string(std::size_t{512} * 1024, 'c') + "\"";
  pause_stdout(*native, true);
  ConnectOutcome connected = connect_loopback(*port, soon());
  ASSERT_EQ(connected.error, 0);
  ASSERT_TRUE(send_bytes(
      connected.connection,
      request_for(*port, json_posting(page_posting(STATE, credential))),
      soon()));
  Result<HttpResponse> early =
      read_response(connected.connection, deadline_in(milliseconds(1000)));
  EXPECT_FALSE(early.ok()) << "answered before the event line was written";
  pause_stdout(*native, false);
  Result<HttpResponse> response =
      early.ok() ? std::move(early)
                 : read_response(connected.connection, soon());
  expect_accepted(*native, *port, response, STATE, credential);
}

// An application that stopped reading loses the event, but the sign-in
// still completes and the process lives on.
TEST_F(SignInCallback, CompletesWhenTheEventCannotBeWritten) {
  const std::optional<std::uint16_t> port = start_session(*native);
  ASSERT_TRUE(port.has_value());
  drop_stdout_reader(*native);
  Result<HttpResponse> response = exchange(
      *port, request_for(*port, json_posting(page_posting(STATE, "1"))),
      soon());
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response.value().status, 200);
  EXPECT_EQ(response.value().body, SIGNED_IN);
  EXPECT_TRUE(port_refuses(*port, soon()));
  EXPECT_TRUE(still_running(*native));
  close_stdin(*native);
  const std::optional<int> status = wait_exit(*native, soon());
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// Clients whose bodies stall or drip in, however many, never stand between
// the browser and the session: their bodies are read beside it, and a
// correct posting behind them is answered as soon as its last byte is in.
TEST_F(SignInCallback, StalledAndDrippingBodiesDoNotDelayTheSignIn) {
  const std::optional<std::uint16_t> port = start_session(*native);
  ASSERT_TRUE(port.has_value());
  constexpr int EACH = 100;
  const std::string head =
      "POST /callback HTTP/1.1\r\nHost: " + host_of(*port) +
      "\r\nContent-Length: 100000\r\n\r\n{\"provider\"";
  std::vector<Connection> stalled;
  std::vector<Connection> dripping;
  for (int i = 0; i < 2 * EACH; ++i) {
    ConnectOutcome connected = connect_loopback(*port, soon());
    ASSERT_EQ(connected.error, 0) << "client " << i;
    ASSERT_TRUE(send_bytes(connected.connection, head, soon()));
    (i % 2 == 0 ? stalled : dripping)
        .push_back(std::move(connected.connection));
  }
  std::atomic<bool> stop{false};
  JoiningThread drip([&] {
    // Bounded, should an assertion below leave the test without stopping it.
    const Deadline end = deadline_in(milliseconds(20'000));
    while (!stop && Clock::now() < end) {
      for (Connection& connection : dripping) {
        send_bytes(connection, " ", soon());
      }
      std::this_thread::sleep_for(milliseconds(100));
    }
  });
  std::this_thread::sleep_for(milliseconds(300));
  ConnectOutcome browser = connect_loopback(*port, soon());
  ASSERT_EQ(browser.error, 0);
  ASSERT_TRUE(send_bytes(
      browser.connection,
      request_for(*port, json_posting(page_posting(STATE, "1"))), soon()));
  const Clock::time_point sent = Clock::now();
  Result<HttpResponse> response =
      read_response(browser.connection, deadline_in(milliseconds(15'000)));
  const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(
      Clock::now() - sent);
  stop = true;
  drip.join();
  expect_accepted(*native, *port, response, STATE, "1");
  RecordProperty("answered_after_us", static_cast<int>(waited.count()));
  // Milliseconds in a release build; the bound leaves room for sanitizers
  // on a loaded machine.
  EXPECT_LT(waited.count(), 2'000'000);
}

// Sessions that complete at the same time, with credentials far larger than
// a pipe holds, while the command loop answers requests: every line comes
// out whole, replies in request order.
TEST_F(SignInCallback, ConcurrentCompletionsWriteWholeLines) {
  constexpr int SESSIONS = 4;
  constexpr int REQUESTS = 100;
  std::vector<std::uint16_t> ports;
  std::vector<std::string> states;
  std::vector<std::string> expected_events;
  std::vector<std::string> requests;
  for (int i = 0; i < SESSIONS; ++i) {
    states.push_back(state_number(i + 1));
    const std::optional<std::uint16_t> port = start_session(*native, states[i]);
    ASSERT_TRUE(port.has_value());
    ports.push_back(*port);
    const std::string credential =
        "\"" + std::string(300'000, static_cast<char>('A' + i)) + "\"";
    requests.push_back(
        request_for(*port, json_posting(page_posting(states[i], credential))));
    expected_events.push_back(event_line(states[i], credential));
  }
  // A session that is left alone must go on serving.
  const std::optional<std::uint16_t> bystander = start_session(*native);
  ASSERT_TRUE(bystander.has_value());

  std::vector<std::optional<Result<HttpResponse>>> responses(SESSIONS);
  std::atomic<int> ready{0};
  std::vector<JoiningThread> browsers;
  browsers.reserve(SESSIONS);
  for (int i = 0; i < SESSIONS; ++i) {
    browsers.emplace_back([&, i] {
      ++ready;
      while (ready.load() < SESSIONS) std::this_thread::yield();
      responses[i] =
          exchange(ports[i], requests[i], deadline_in(milliseconds(10'000)));
    });
  }
  std::string commands;
  for (int i = 0; i < REQUESTS; ++i) {
    commands += "{\"id\":" + std::to_string(i) + "}\n";
  }
  EXPECT_TRUE(write_stdin(*native, commands, soon()));

  std::vector<bool> seen(SESSIONS, false);
  int next_reply = 0;
  for (int n = 0; n < SESSIONS + REQUESTS; ++n) {
    const std::optional<std::string> line =
        read_line(*native, deadline_in(milliseconds(10'000)));
    ASSERT_TRUE(line.has_value()) << "line " << n;
    const auto event =
        std::find(expected_events.begin(), expected_events.end(), *line);
    if (event != expected_events.end()) {
      const auto index = event - expected_events.begin();
      EXPECT_FALSE(seen[index]) << "event of session " << index << " twice";
      seen[index] = true;
    } else {
      EXPECT_EQ(*line, "{\"error\":\"Unknown native command\",\"id\":" +
                           std::to_string(next_reply) + "}")
          << abbreviated(*line);
      ++next_reply;
    }
  }
  for (JoiningThread& browser : browsers) browser.join();
  for (int i = 0; i < SESSIONS; ++i) {
    SCOPED_TRACE("session " + std::to_string(i));
    EXPECT_TRUE(seen[i]);
    ASSERT_TRUE(responses[i].has_value());
    ASSERT_TRUE(responses[i]->ok()) << responses[i]->error();
    EXPECT_EQ(responses[i]->value().status, 200);
    EXPECT_TRUE(port_refuses(ports[i], soon()));
  }
  expect_still_serving(*native, *bystander);
}

}  // namespace
}  // namespace zelto
