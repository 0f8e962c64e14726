#include "main/command_loop.h"

#include <unistd.h>

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "oauth/sign_in.h"
#include "support/json_text.h"
#include "support/loopback_client.h"
#include "support/reply_to_line.h"

namespace zelto {
namespace {

// Long enough for start_desktop_oauth to accept; the one-letter state "s" in the tables below is
// refused by it with "Invalid sign-in state."
const std::string STATE = "0123456789abcdef0123456789abcdef0123";
// Raw JSON, spliced into request lines without quotes around it. Each member has its own letter,
// so two swapped fields would show.
const std::string CONFIG =
    R"({"apiKey":"a","authDomain":"b","projectId":"c","storageBucket":"d","messagingSenderId":"e","appId":"f"})";

std::string reply_text(std::string_view line) {
  const Result<std::optional<std::string>> reply =
      reply_to_line(line, start_desktop_oauth);
  if (!reply.ok()) return "<fatal: " + reply.error() + ">";
  return reply.value() ? *reply.value() : "<none>";
}

// Contrast with "[]" and "42" in the next test: those are complete JSON texts and get an error
// reply with a null id, while these get no reply at all.
TEST(ReplyToLine, SkipsLinesThatAreNotOneJsonText) {
  for (const char* line : {"", "   ", "{", "{} x", "{}{}", "nul", "[1,]"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(reply_text(line), "<none>");
  }
}

// The first failed check decides the reply: command, provider, state and configuration in
// run_request, then the starter's own checks. Several lines break two rules to pin this order.
// With provider "Google" and state "s" the starter would refuse both, and the reply names the
// provider; with provider "google" the same state is what gets refused.
TEST(ReplyToLine, AnswersFailuresInOrder) {
  struct Case {
    std::string line;
    std::string reply;
  };
  const Case cases[] = {
      {"[]", R"({"error":"Unknown native command","id":null})"},
      {"42", R"({"error":"Unknown native command","id":null})"},
      {R"("start_desktop_oauth")",
       R"({"error":"Unknown native command","id":null})"},
      {"{}", R"({"error":"Unknown native command","id":null})"},
      {R"({"id":1,"command":"START_DESKTOP_OAUTH"})",
       R"({"error":"Unknown native command","id":1})"},
      {R"({"id":1,"command":" start_desktop_oauth"})",
       R"({"error":"Unknown native command","id":1})"},
      {R"({"id":1,"command":["start_desktop_oauth"]})",
       R"({"error":"Unknown native command","id":1})"},
      {R"({"id":1,"id":2})", R"({"error":"Unknown native command","id":2})"},
      {R"({"id":"a","command":"start_desktop_oauth"})",
       R"({"error":"Missing argument: provider","id":"a"})"},
      {R"({"id":"a","command":"start_desktop_oauth","args":null})",
       R"({"error":"Missing argument: provider","id":"a"})"},
      {R"({"id":"a","command":"start_desktop_oauth","args":[]})",
       R"({"error":"Missing argument: provider","id":"a"})"},
      {R"({"id":"a","command":"start_desktop_oauth","args":{"provider":1,"state":"s"}})",
       R"({"error":"Missing argument: provider","id":"a"})"},
      {R"({"id":7,"command":"start_desktop_oauth","args":{"provider":"google","state":1}})",
       R"({"error":"Missing argument: state","id":7})"},
      {R"({"id":7,"command":"start_desktop_oauth","args":{"provider":"google","state":"s"}})",
       R"({"error":"Invalid Firebase configuration","id":7})"},
      {R"({"id":7,"command":"start_desktop_oauth","args":{"provider":"github","state":"s","firebaseConfig":null}})",
       R"({"error":"Invalid Firebase configuration","id":7})"},
      {R"({"id":7,"command":"start_desktop_oauth","args":{"provider":"Google","state":"s","firebaseConfig":)" +
           CONFIG + "}}",
       R"({"error":"Unsupported sign-in provider.","id":7})"},
      {R"({"id":7,"command":"start_desktop_oauth","args":{"provider":"google","state":"s","firebaseConfig":)" +
           CONFIG + "}}",
       R"({"error":"Invalid sign-in state.","id":7})"},
      {R"({"id":{"b":1,"a":2},"command":"x"})",
       R"({"error":"Unknown native command","id":{"a":2,"b":1}})"},
      {R"({"id":"\u00e9\u0001/","command":"x"})",
       "{\"error\":\"Unknown native command\",\"id\":\"\xc3\xa9\\u0001/\"}"},
      {R"({"id":1.50,"command":"x"})",
       R"({"error":"Unknown native command","id":1.5})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(reply_text(c.line), c.reply);
  }
}

// A real session, which the test then completes, so that none is left
// serving in the test binary.
TEST(ReplyToLine, StartsASessionAndRepliesWithItsUrl) {
  const std::string line =
      R"({"id":7,"command":"start_desktop_oauth","args":{"provider":"google","state":")" +
      STATE + R"(","firebaseConfig":)" + CONFIG + "}}";
  auto events = std::make_shared<std::vector<std::string>>();
  // Ignores the sink the loop hands over, which is emit and would write the event to standard
  // output, and passes one that collects the text instead. The sink holds its own share of the
  // vector, so the vector lives as long as the session keeps the sink.
  const StartSession start = [events](std::string provider, std::string state,
                                      FirebaseClientConfig config, EventSink) {
    return start_desktop_oauth(
        std::move(provider), std::move(state), std::move(config),
        [events](Json event) { events->push_back(to_json_text(event)); });
  };
  Result<std::optional<std::string>> outcome = reply_to_line(line, start);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  ASSERT_TRUE(outcome.value());
  const Json reply = Json::parse(*outcome.value());
  // Exactly two members, so a reply with a result has no "error" beside it.
  ASSERT_EQ(reply.size(), 2u);
  EXPECT_EQ(reply["id"], 7);
  const std::string url = reply["result"].get<std::string>();
  ASSERT_EQ(url.rfind("http://localhost:", 0), 0u) << url;
  ASSERT_EQ(url.back(), '/');
  const std::string port = url.substr(17, url.size() - 18);
  ASSERT_FALSE(port.empty());
  EXPECT_NE(port[0], '0');
  for (char c : port) EXPECT_TRUE(c >= '0' && c <= '9') << url;

  // The state must repeat the one the session was started with. The members are deliberately
  // unsorted here, while the event's payload below lists them in sorted order.
  const std::string body =
      R"({"provider":"google","state":")" + STATE + R"(","credential":null})";
  const std::string answer = loopback::exchange(
      static_cast<std::uint16_t>(std::stoi(port)),
      "POST /callback HTTP/1.1\r\nHost: localhost:" + port +
          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
          body,
      12);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  // Nothing waits at this point: the event has to be in the vector by the time the answer has been
  // read.
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(
      (*events)[0],
      R"({"event":"desktop-oauth-callback","payload":{"credential":null,"provider":"google","state":")" +
          STATE + R"("}})");
}

// What a starter that opens nothing was handed.
struct StartCall {
  std::string provider;
  std::string state;
  FirebaseClientConfig config;
};

TEST(ReplyToLine, HandsOnlyCheckedRequestsToTheStarter) {
  struct Case {
    std::string line;
    bool reaches_starter;
  };
  // The first four lines each fail one check, the first of them on the command alone although its
  // arguments are good. The last shows that empty strings count as present: judging them is left
  // to the starter.
  const Case cases[] = {
      {R"({"id":1,"command":"x","args":{"provider":"p","state":"s","firebaseConfig":)" +
           CONFIG + "}}",
       false},
      {R"({"id":1,"command":"start_desktop_oauth","args":{"state":"s","firebaseConfig":)" +
           CONFIG + "}}",
       false},
      {R"({"id":1,"command":"start_desktop_oauth","args":{"provider":"p","firebaseConfig":)" +
           CONFIG + "}}",
       false},
      {R"({"id":1,"command":"start_desktop_oauth","args":{"provider":"p","state":"s","firebaseConfig":["a","b","c","d","e"]}})",
       false},
      {R"({"id":1,"command":"start_desktop_oauth","args":{"provider":"","state":"","firebaseConfig":)" +
           CONFIG + "}}",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    int calls = 0;
    const Result<std::optional<std::string>> outcome = reply_to_line(
        c.line, [&](std::string, std::string, FirebaseClientConfig, EventSink) {
          ++calls;
          return ErrorReply{"refused by the test"};
        });
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    ASSERT_TRUE(outcome.value());
    const Json reply = Json::parse(*outcome.value());
    EXPECT_EQ(calls, c.reaches_starter ? 1 : 0);
    // Both outcomes are error replies, so "error" is there to read in each case; the starter's own
    // text appears only if the starter was called.
    EXPECT_EQ(reply["error"] == "refused by the test", c.reaches_starter);
  }
}

TEST(ReplyToLine, PassesTheDecodedArgumentsAndRepliesWithTheStartersText) {
  struct Case {
    std::string config;
    FirebaseClientConfig expected;
  };
  const Case cases[] = {
      {CONFIG, {"a", "b", "c", "d", "e", "f"}},
      {R"({"appId":"6","apiKey":"1","x":null,"authDomain":"2","projectId":"3","storageBucket":"4","messagingSenderId":"5"})",
       {"1", "2", "3", "4", "5", "6"}},
      {R"(["k\u0041","d","p","b","m","a"])", {"kA", "d", "p", "b", "m", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    std::vector<StartCall> calls;
    const std::string line =
        R"({"id":[7],"command":"start_desktop_oauth","args":{"provider":"g\u00e9","state":"s\t","firebaseConfig":)" +
        c.config + "}}";
    const Result<std::optional<std::string>> outcome =
        reply_to_line(line, [&](std::string provider, std::string state,
                                FirebaseClientConfig config, EventSink) {
          calls.push_back(
              {std::move(provider), std::move(state), std::move(config)});
          return SignInUrl{"http://localhost:1/"};
        });
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    ASSERT_TRUE(outcome.value());
    EXPECT_EQ(*outcome.value(), R"({"id":[7],"result":"http://localhost:1/"})");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].provider, "g\xc3\xa9");
    EXPECT_EQ(calls[0].state, "s\t");
    const FirebaseClientConfig& got = calls[0].config;
    EXPECT_EQ(got.apiKey, c.expected.apiKey);
    EXPECT_EQ(got.authDomain, c.expected.authDomain);
    EXPECT_EQ(got.projectId, c.expected.projectId);
    EXPECT_EQ(got.storageBucket, c.expected.storageBucket);
    EXPECT_EQ(got.messagingSenderId, c.expected.messagingSenderId);
    EXPECT_EQ(got.appId, c.expected.appId);
  }
}

TEST(ReplyToLine, AStarterThatCannotStartItsThreadEndsTheLoopWithoutAReply) {
  const std::string line =
      R"({"id":7,"command":"start_desktop_oauth","args":{"provider":"google","state":")" +
      STATE + R"(","firebaseConfig":)" + CONFIG + "}}";
  const Result<std::optional<std::string>> outcome = reply_to_line(
      line, [](std::string, std::string, FirebaseClientConfig, EventSink) {
        return StopProcess{"failed to spawn thread: test"};
      });
  // A stop is a failed Result, unlike a skipped line, which is an ok Result holding nullopt.
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "failed to spawn thread: test");
}

// A starter that comes to the outcome its provider names: "url", "error"
// or "stop".
StartOutcome outcome_named_by_provider(std::string provider, std::string,
                                       FirebaseClientConfig, EventSink) {
  if (provider == "url") return SignInUrl{"http://localhost:1/"};
  if (provider == "error") return ErrorReply{"refused: " + provider};
  return StopProcess{"stopped: " + provider};
}

// The provider is inserted without escaping, so it must contain no quote, backslash or control
// character.
std::string start_line(int id, std::string_view provider) {
  return R"({"id":)" + std::to_string(id) +
         R"(,"command":"start_desktop_oauth","args":{"provider":")" +
         std::string(provider) + R"(","state":"s","firebaseConfig":)" + CONFIG +
         "}}";
}

TEST(ReplyToRequest, PutsEachOutcomeOfTheStarterWhereItBelongs) {
  struct Case {
    std::string provider;
    std::optional<std::string> reply;  // nullopt: no reply, the process ends
    std::string failure;
  };
  const Case cases[] = {
      {"url", R"({"id":3,"result":"http://localhost:1/"})", ""},
      {"error", R"({"error":"refused: error","id":3})", ""},
      {"stop", std::nullopt, "stopped: stop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    // Calls read_request and reply_to_request directly, as run_command_loop does, so that the stop
    // is seen as reply_to_request itself returns it.
    Result<ParsedRequest> request = read_request(start_line(3, c.provider));
    ASSERT_TRUE(request.ok());
    const Result<std::string> reply =
        reply_to_request(std::move(request).value(), outcome_named_by_provider);
    ASSERT_EQ(reply.ok(), c.reply.has_value());
    if (c.reply) {
      EXPECT_EQ(reply.value(), *c.reply);
    } else {
      EXPECT_EQ(reply.error(), c.failure);
    }
  }
}

// The loop writes the replies of a URL and of an error text, ends at the
// starter's stop with its reason and no reply, and reads nothing after it.
TEST(RunCommandLoop, EndsAtTheStartersStopWithoutAReply) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // The fourth line would be answered like the first, so a loop that went on after the stop would
  // show up both in the output and in the recorded providers.
  const std::string input =
      start_line(1, "url") + "\n" + start_line(2, "error") + "\n" +
      start_line(3, "stop") + "\n" + start_line(4, "url") + "\n";
  // All input is written and the write end closed before the loop starts on this same thread. The
  // text is short enough for the pipe to hold, and the closed end means that a loop which missed
  // the stop would reach end of input instead of blocking.
  ASSERT_EQ(::write(ends[1], input.data(), input.size()),
            static_cast<ssize_t>(input.size()));
  ::close(ends[1]);
  std::vector<std::string> providers;
  const StartSession start = [&](std::string provider, std::string state,
                                 FirebaseClientConfig config, EventSink sink) {
    // Recorded before the move below empties the string.
    providers.push_back(provider);
    return outcome_named_by_provider(std::move(provider), std::move(state),
                                     std::move(config), std::move(sink));
  };
  // emit_line writes to the descriptor itself, which this capture redirects. No ASSERT stands
  // between the two capture calls, because its early return would leave standard output
  // redirected.
  testing::internal::CaptureStdout();
  const Result<Done> ended = run_command_loop(ends[0], start);
  const std::string written = testing::internal::GetCapturedStdout();
  ::close(ends[0]);
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error(), "stopped: stop");
  EXPECT_EQ(written,
            "{\"id\":1,\"result\":\"http://localhost:1/\"}\n"
            "{\"error\":\"refused: error\",\"id\":2}\n");
  // "stop" is in the list because its starter did run; only its reply is withheld.
  EXPECT_EQ(providers, (std::vector<std::string>{"url", "error", "stop"}));
}

}  // namespace
}  // namespace zelto
