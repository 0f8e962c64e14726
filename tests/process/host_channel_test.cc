// The command loop of zelto-native seen from its parent: request lines in,
// reply lines out, exit status.
#include <sys/wait.h>

#include <string>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"

#include "harness.h"

namespace zelto {
namespace {

using std::chrono::milliseconds;

// The text stops right after the id's colon, so unknown() only has to add the id and the closing
// brace. "error" stands before "id" in every reply, and the tests compare whole lines, so the
// member order counts.
constexpr std::string_view UNKNOWN =
    R"({"error":"Unknown native command","id":)";

// A line and the one reply it must get; an empty reply means the line is
// skipped without a word.
struct LineCase {
  // Shown by SCOPED_TRACE, so that a failed check tells which row of the table it belongs to.
  std::string name;
  // Kept without a line end, because run_line_table adds the one under test. A raw line feed in
  // here would split the row into two requests and put the replies out of step with the table.
  std::string line;
  // Compared with what read_line returns, so it has no "\n" at its end either.
  std::string reply;
};

// The id is inserted as JSON text, not as a value: unknown("3") ends in "id":3}, while a string id
// must bring its own quotes, as in unknown(R"("x")"), which ends in "id":"x"}.
std::string unknown(std::string_view id_json) {
  return std::string(UNKNOWN) + std::string(id_json) + "}";
}

// Neither text is escaped. The message must therefore contain no quote, backslash or control
// character, and the id must already be valid JSON.
std::string failure(std::string_view message, std::string_view id_json) {
  return R"({"error":")" + std::string(message) + R"(","id":)" +
         std::string(id_json) + "}";
}

// The arguments go in as raw JSON text, so a row can pass null, an array or a string where an
// object belongs. The caller adds the line end.
std::string start_with_args(std::string_view id_json,
                            std::string_view args_json) {
  return R"({"id":)" + std::string(id_json) +
         R"(,"command":"start_desktop_oauth","args":)" +
         std::string(args_json) + "}";
}

// Each parameter is JSON text, which lets a row give one argument a wrong type: args_of("7",
// state, config) sends a number as the provider and leaves the other two good. All three members
// are always present, so rows about a missing member write their object by hand.
std::string args_of(std::string_view provider_json, std::string_view state_json,
                    std::string_view config_json) {
  return R"({"provider":)" + std::string(provider_json) + R"(,"state":)" +
         std::string(state_json) + R"(,"firebaseConfig":)" +
         std::string(config_json) + "}";
}

// Only puts quotes around the text and escapes nothing. That suits sign-in states, made of digits,
// letters and dashes, but not texts with quotes or backslashes.
std::string as_json_string(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

// Builds the nesting rows. An object whose member holds repeat("[", 126) is 1 + 126 = 127 levels
// deep and still gets a reply; with 127 brackets it is 128 deep and the line is skipped. A bare
// array needs 127 and 128 brackets for the same two depths.
std::string repeat(std::string_view piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

// A missing status, meaning the deadline passed, counts as failure, and so does death by a signal.
// WIFEXITED must be asked first, since WEXITSTATUS has a meaning only for a process that exited
// normally.
bool exited_zero(const std::optional<int>& status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// Turns the wait status into words for failure messages, so that a crash ("signal 11"), an error
// exit ("exit 1") and a child that never ended can be told apart.
std::string describe_status(const std::optional<int>& status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exit " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status))
    return "signal " + std::to_string(WTERMSIG(*status));
  return "status " + std::to_string(*status);
}

// All rows run one after another through a single process, so a row must neither end the command
// loop nor start a session. Lines with invalid UTF-8 and starts that succeed therefore have tests
// of their own.
std::vector<LineCase> line_cases() {
  // Already quoted, because args_of takes JSON text; the configuration below is an object and goes
  // in as it is.
  const std::string state = as_json_string(STATE);
  const std::string config(CONFIG_REQUEST);
  // A complete configuration in its array form. Rows about the provider or the state use it so
  // that decoding the configuration cannot be what fails.
  const std::string six = R"(["k","d","p","s","m","a"])";
  const std::string google = R"("google")";
  const std::string bad_config = "Invalid Firebase configuration";
  const std::string provider_missing = "Missing argument: provider";
  const std::string state_missing = "Missing argument: state";
  const std::string unsupported = "Unsupported sign-in provider.";
  const std::string invalid_state = "Invalid sign-in state.";
  // Five of the six fields, with appId left out, to show that one absent field is enough for a
  // refusal.
  const std::string config_without_app_id =
      R"({"apiKey":"k","authDomain":"d","projectId":"p","storageBucket":"s",)"
      R"("messagingSenderId":"m"})";
  // Fills in five good fields and takes the sixth as JSON text, so that null or 5 is the only
  // thing wrong with the configuration.
  const auto config_with_app_id = [](std::string_view app_id_json) {
    return R"({"apiKey":"k","authDomain":"d","projectId":"p",)"
           R"("storageBucket":"s","messagingSenderId":"m","appId":)" +
           std::string(app_id_json) + "}";
  };

  // The expected messages fix the order of the checks. Provider "github" with configuration null
  // reports the configuration, "github" with a good configuration and a bad state reports the
  // provider, and the state comes last. The state with e acute is 36 bytes but 35 characters, so
  // it fails by its characters and not by its length. Its literal is split after \xA9 because the
  // hex escape would otherwise swallow the digits that follow.
  std::vector<LineCase> cases = {
      // Lines that are not exactly one JSON text are skipped.
      {"empty line", "", ""},
      {"spaces", "    ", ""},
      {"tab", "\t", ""},
      {"text after a value", "{} x", ""},
      {"two values", "{}{}", ""},
      {"unterminated object", R"({"id":1)", ""},
      {"unterminated string", R"({"id":"a)", ""},
      {"trailing comma", R"({"id":1,})", ""},
      {"comment", R"({"id":1} // note)", ""},
      {"bare word", "NaN", ""},
      {"single quotes", "{'id':1}", ""},
      {"leading zero", R"({"id":01})", ""},
      {"raw control character in a string", "{\"id\":\"a\x01z\"}", ""},
      {"raw tab in a string", "{\"id\":\"a\tz\"}", ""},
      {"byte order mark", "\xEF\xBB\xBF{\"id\":1}", ""},
      {"lone surrogate escape", R"({"id":"\ud800"})", ""},
      {"number too large for a double", R"({"id":1e400})", ""},

      // Values that parse but are no command.
      {"empty array", "[]", unknown("null")},
      {"number", "42", unknown("null")},
      {"string", R"("start_desktop_oauth")", unknown("null")},
      {"null", "null", unknown("null")},
      {"empty object", "{}", unknown("null")},
      {"white space around the value", "  {\"id\":3}\t ", unknown("3")},
      {"command in capitals", R"({"id":1,"command":"START_DESKTOP_OAUTH"})",
       unknown("1")},
      {"command with a trailing space",
       R"({"id":1,"command":"start_desktop_oauth "})", unknown("1")},
      {"command with an escaped NUL",
       R"({"id":1,"command":"start_desktop_oauth\u0000"})", unknown("1")},
      {"command as a number", R"({"id":1,"command":7})", unknown("1")},
      {"command in an array", R"({"id":1,"command":["start_desktop_oauth"]})",
       unknown("1")},
      {"command null", R"({"id":"x","command":null})", unknown(R"("x")")},
      {"command spelled with escapes is the command",
       R"({"id":1,"command":"start\u005fdesktop_oauth"})",
       failure(provider_missing, "1")},

      // The id comes back as the writer spells the parsed value.
      {"duplicated id keeps the last", R"({"id":1,"id":2})", unknown("2")},
      {"object id is re-ordered", R"({"id":{"b":1,"a":2}})",
       unknown(R"({"a":2,"b":1})")},
      {"escaped e acute comes back raw", R"({"id":"\u00e9"})",
       unknown("\"\xC3\xA9\"")},
      {"raw e acute", "{\"id\":\"\xC3\xA9\"}", unknown("\"\xC3\xA9\"")},
      {"U+0001 stays escaped", R"({"id":"\u0001"})", unknown(R"("\u0001")")},
      {"escaped solidus comes back plain", R"({"id":"a\/b"})",
       unknown(R"("a/b")")},
      {"surrogate pair comes back raw", R"({"id":"\ud83d\ude00"})",
       unknown("\"\xF0\x9F\x98\x80\"")},
      {"raw U+2028", "{\"id\":\"\xE2\x80\xA8\"}", unknown("\"\xE2\x80\xA8\"")},
      {"short escapes", R"({"id":"\"\\\b\f\n\r\t\u001f\u001F\u007f\u00E9"})",
       unknown(std::string(R"("\"\\\b\f\n\r\t\u001f\u001f)") +
               "\x7F\xC3\xA9\"")},
      {"float 1.50", R"({"id":1.50})", unknown("1.5")},
      {"float 0.1", R"({"id":0.1})", unknown("0.1")},
      {"negative float", R"({"id":-2.5})", unknown("-2.5")},
      {"largest unsigned", R"({"id":18446744073709551615})",
       unknown("18446744073709551615")},
      {"smallest signed", R"({"id":-9223372036854775808})",
       unknown("-9223372036854775808")},
      {"true", R"({"id":true})", unknown("true")},
      {"explicit null", R"({"id":null})", unknown("null")},
      {"array id", R"({"id":[1,"x",null,{},[]]})",
       unknown(R"([1,"x",null,{},[]])")},
      {"no id", R"({"command":"start_desktop_oauth","args":{}})",
       failure(provider_missing, "null")},

      // Nesting: 127 levels are read, a 128th is refused.
      {"127 levels in a member",
       R"({"id":1,"x":)" + repeat("[", 126) + repeat("]", 126) + "}",
       unknown("1")},
      {"128 levels in a member",
       R"({"id":1,"x":)" + repeat("[", 127) + repeat("]", 127) + "}", ""},
      {"127 levels of arrays", repeat("[", 127) + repeat("]", 127),
       unknown("null")},
      {"128 levels of arrays", repeat("[", 128) + repeat("]", 128), ""},
      {"127 levels echoed in the id",
       R"({"id":)" + repeat("[", 126) + repeat("]", 126) + "}",
       unknown(repeat("[", 126) + repeat("]", 126))},

      // Arguments: provider first, then state, then the configuration.
      {"no args", R"({"id":"a","command":"start_desktop_oauth"})",
       failure(provider_missing, R"("a")")},
      {"args null", start_with_args(R"("a")", "null"),
       failure(provider_missing, R"("a")")},
      {"args array", start_with_args(R"("a")", R"(["google"])"),
       failure(provider_missing, R"("a")")},
      {"args string", start_with_args(R"("a")", R"("google")"),
       failure(provider_missing, R"("a")")},
      {"args empty", start_with_args(R"("a")", "{}"),
       failure(provider_missing, R"("a")")},
      {"provider a number", start_with_args("1", args_of("7", state, config)),
       failure(provider_missing, "1")},
      {"provider null", start_with_args("1", args_of("null", state, config)),
       failure(provider_missing, "1")},
      {"provider spelled Provider",
       start_with_args("1", R"({"Provider":"google","state":)" + state +
                                R"(,"firebaseConfig":)" + config + "}"),
       failure(provider_missing, "1")},
      {"provider and state missing",
       start_with_args("1", R"({"firebaseConfig":)" + config + "}"),
       failure(provider_missing, "1")},
      {"state missing", start_with_args("7", R"({"provider":"google"})"),
       failure(state_missing, "7")},
      {"state a number", start_with_args("1", args_of(google, "5", config)),
       failure(state_missing, "1")},
      {"state null", start_with_args("1", args_of(google, "null", config)),
       failure(state_missing, "1")},
      {"state an array",
       start_with_args("1", args_of(google, R"(["x"])", config)),
       failure(state_missing, "1")},
      {"empty provider passes the argument check",
       start_with_args("1", R"({"provider":""})"), failure(state_missing, "1")},
      {"unsupported provider passes the argument check",
       start_with_args("1", R"({"provider":"github"})"),
       failure(state_missing, "1")},
      {"configuration missing",
       start_with_args("1", R"({"provider":"google","state":)" + state + "}"),
       failure(bad_config, "1")},
      {"configuration null",
       start_with_args("1", args_of(google, state, "null")),
       failure(bad_config, "1")},
      {"configuration true",
       start_with_args("1", args_of(google, state, "true")),
       failure(bad_config, "1")},
      {"configuration a number",
       start_with_args("1", args_of(google, state, "5")),
       failure(bad_config, "1")},
      {"configuration a string",
       start_with_args("1", args_of(google, state, R"("k")")),
       failure(bad_config, "1")},
      {"configuration empty object",
       start_with_args("1", args_of(google, state, "{}")),
       failure(bad_config, "1")},
      {"configuration empty array",
       start_with_args("1", args_of(google, state, "[]")),
       failure(bad_config, "1")},
      {"array of five strings",
       start_with_args("1", args_of(google, state, R"(["k","d","p","s","m"])")),
       failure(bad_config, "1")},
      {"array of seven strings",
       start_with_args(
           "1", args_of(google, state, R"(["k","d","p","s","m","a","x"])")),
       failure(bad_config, "1")},
      {"array with a number",
       start_with_args("1",
                       args_of(google, state, R"(["k","d","p","s","m",6])")),
       failure(bad_config, "1")},
      {"array with null",
       start_with_args("1",
                       args_of(google, state, R"(["k","d","p","s","m",null])")),
       failure(bad_config, "1")},
      {"field missing",
       start_with_args("1", args_of(google, state, config_without_app_id)),
       failure(bad_config, "1")},
      {"field null",
       start_with_args("1", args_of(google, state, config_with_app_id("null"))),
       failure(bad_config, "1")},
      {"field a number",
       start_with_args("1", args_of(google, state, config_with_app_id("5"))),
       failure(bad_config, "1")},
      {"field name in another case",
       start_with_args(
           "1", args_of(google, state,
                        R"({"ApiKey":"k","authDomain":"d","projectId":"p",)"
                        R"("storageBucket":"s","messagingSenderId":"m",)"
                        R"("appId":"a"})")),
       failure(bad_config, "1")},
      {"configuration decoded before the provider is checked",
       start_with_args("1", args_of(R"("github")", state, "null")),
       failure(bad_config, "1")},
      {"configuration decoded before the state is checked",
       start_with_args("1", args_of(google, R"("short")", "[]")),
       failure(bad_config, "1")},

      // Checks of start_desktop_oauth itself.
      {"provider Google",
       start_with_args("1", args_of(R"("Google")", state, six)),
       failure(unsupported, "1")},
      {"provider in capitals",
       start_with_args("1", args_of(R"("GOOGLE")", state, six)),
       failure(unsupported, "1")},
      {"provider with a trailing space",
       start_with_args("1", args_of(R"("google ")", state, six)),
       failure(unsupported, "1")},
      {"provider with a leading space",
       start_with_args("1", args_of(R"(" google")", state, six)),
       failure(unsupported, "1")},
      {"other provider",
       start_with_args("1", args_of(R"("github")", state, six)),
       failure(unsupported, "1")},
      {"empty provider", start_with_args("1", args_of(R"("")", state, six)),
       failure(unsupported, "1")},
      {"bad provider and bad state",
       start_with_args("1", args_of(R"("github")", R"("bad")", six)),
       failure(unsupported, "1")},
      {"state of 35 bytes",
       start_with_args("1",
                       args_of(google, as_json_string(STATE.substr(1)), six)),
       failure(invalid_state, "1")},
      {"state of 37 bytes",
       start_with_args(
           "1", args_of(google, as_json_string(std::string(STATE) + "a"), six)),
       failure(invalid_state, "1")},
      {"empty state", start_with_args("1", args_of(google, R"("")", six)),
       failure(invalid_state, "1")},
      {"state with g",
       start_with_args(
           "1",
           args_of(google, R"("0f5c2a1e-7b3d-4c8e-9a6f-1d2e3f4a5b6g")", six)),
       failure(invalid_state, "1")},
      {"state with an underscore",
       start_with_args(
           "1",
           args_of(google, R"("0f5c2a1e_7b3d-4c8e-9a6f-1d2e3f4a5b6c")", six)),
       failure(invalid_state, "1")},
      {"state with a space",
       start_with_args(
           "1",
           args_of(google, R"("0f5c2a1e 7b3d-4c8e-9a6f-1d2e3f4a5b6c")", six)),
       failure(invalid_state, "1")},
      {"state with a brace",
       start_with_args(
           "1",
           args_of(google, R"("{f5c2a1e-7b3d-4c8e-9a6f-1d2e3f4a5b6c")", six)),
       failure(invalid_state, "1")},
      {"state of 36 bytes with e acute",
       start_with_args("1", args_of(google,
                                    "\"\xC3\xA9"
                                    "5c2a1e-7b3d-4c8e-9a6f-1d2e3f4a5b6c\"",
                                    six)),
       failure(invalid_state, "1")},
      {"state with an escaped NUL",
       start_with_args(
           "1", args_of(google,
                        R"("0f5c2a1e-7b3d-4c8e-9a6f-1d2e3f4a5b6\u0000")", six)),
       failure(invalid_state, "1")},
  };
  return cases;
}

// Runs the table through one process, each line ended by `line_end`, with
// a probe after every line to show that it got exactly its reply.
void run_line_table(std::string_view line_end) {
  // One process takes the whole table, so each row also shows that the lines before it, skipped or
  // refused, left the loop working.
  std::unique_ptr<NativeProcess> native = start_native();
  ASSERT_TRUE(native);
  for (const LineCase& test : line_cases()) {
    SCOPED_TRACE(test.name);
    // The ASSERT forms stop the table at the first lost line or reply; going on would compare
    // later replies with the wrong rows.
    ASSERT_TRUE(
        write_stdin(*native, test.line + std::string(line_end), soon()));
    // For a line that must be skipped nothing is read here. The probe below then proves the
    // silence at once: any reply to the line would arrive before the probe's reply, with no need
    // to wait for a timeout.
    if (!test.reply.empty()) {
      const std::optional<std::string> reply = read_line(*native, soon());
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(*reply, test.reply);
    }
    // Sent after answered rows too, where it catches a second reply to the same line.
    expect_next_line_is_probe_reply(*native);
  }
  // The process runs until its input ends, so without this close the wait below could only reach
  // its deadline.
  close_stdin(*native);
  const std::optional<int> status = wait_exit(*native, soon());
  EXPECT_TRUE(exited_zero(status)) << describe_status(status);
  const std::optional<std::string> rest = rest_of_stdout(*native, soon());
  // Compared as an optional, so that nullopt, where the output did not end in time, fails just as
  // left-over bytes do.
  EXPECT_EQ(rest, std::optional<std::string>(""));
  EXPECT_EQ(stderr_text(*native), "");
}

TEST(HostChannel, LinesGetTheirRepliesWithLineFeeds) { run_line_table("\n"); }

// The same replies are expected as with "\n" alone, so the added "\r" may change nothing. The
// empty line, for one, now arrives as a single "\r" and must still be skipped.
TEST(HostChannel, LinesGetTheirRepliesWithCarriageReturnLineFeeds) {
  run_line_table("\r\n");
}

TEST(HostChannel, FailureLineIsExactBytes) {
  std::unique_ptr<NativeProcess> native = start_native();
  ASSERT_TRUE(native);
  // The expected bytes are written out here instead of being built with failure(), so that a
  // mistake in that helper cannot hide one in the output.
  ASSERT_TRUE(write_stdin(
      *native,
      R"({"id":7,"command":"start_desktop_oauth","args":{"provider":"google"}})"
      "\n",
      soon()));
  // rest_of_stdout waits for the output to end, which takes the end of input first. Unlike
  // read_line it keeps the "\n", so the line end is checked as well.
  close_stdin(*native);
  EXPECT_EQ(rest_of_stdout(*native, soon()),
            std::optional<std::string>(
                "{\"error\":\"Missing argument: state\",\"id\":7}\n"));
  EXPECT_TRUE(exited_zero(wait_exit(*native, soon())));
}

TEST(HostChannel, NoGreetingAndEndOfInputExitsZero) {
  std::unique_ptr<NativeProcess> native = start_native();
  ASSERT_TRUE(native);
  // Give a greeting, if there were one, time to come out.
  std::this_thread::sleep_for(milliseconds(200));
  close_stdin(*native);
  const std::optional<int> status = wait_exit(*native, soon());
  EXPECT_TRUE(exited_zero(status)) << describe_status(status);
  // Whatever the child wrote was collected by the pump thread while the test slept, so reading
  // after the exit still finds it.
  EXPECT_EQ(rest_of_stdout(*native, soon()), std::optional<std::string>(""));
  EXPECT_EQ(stderr_text(*native), "");
}

TEST(HostChannel, LastLineWithoutLineFeedIsAnsweredThenExitZero) {
  // Both endings expect the same two replies. Input that stops after {"id":5} still counts as a
  // line, and its reply gets a "\n" although the request had none.
  const std::vector<std::string> endings = {"", "\r"};
  for (const std::string& ending : endings) {
    SCOPED_TRACE(ending.empty() ? "no line end" : "CR only");
    std::unique_ptr<NativeProcess> native = start_native();
    ASSERT_TRUE(native);
    ASSERT_TRUE(
        write_stdin(*native, "{\"id\":1}\n{\"id\":5}" + ending, soon()));
    close_stdin(*native);
    EXPECT_EQ(
        rest_of_stdout(*native, soon()),
        std::optional<std::string>(unknown("1") + "\n" + unknown("5") + "\n"));
    const std::optional<int> status = wait_exit(*native, soon());
    EXPECT_TRUE(exited_zero(status)) << describe_status(status);
  }
}

// Malformed JSON is skipped and the loop goes on, but bytes that are not UTF-8 end it, with exit
// status 0 and no message. Each bad line therefore needs a process of its own.
TEST(HostChannel, InvalidUtf8LineEndsTheLoop) {
  // Each row breaks UTF-8 in another way: C0 AF spends two bytes on "/", ED A0 80 encodes U+D800,
  // and F4 90 80 80 encodes 0x110000, one above the highest code point. In the row with E2 82 a
  // complete JSON value comes first and a three-byte sequence lacks its last byte, so a good start
  // does not save the line.
  const std::vector<std::pair<std::string, std::string>> bad_lines = {
      {"lone 0xFF", "\xFF"},
      {"0xFF inside a string", "{\"id\":\"\xFF\"}"},
      {"overlong solidus", "{\"id\":\"\xC0\xAF\"}"},
      {"encoded surrogate", "{\"id\":\"\xED\xA0\x80\"}"},
      {"above U+10FFFF", "{\"id\":\"\xF4\x90\x80\x80\"}"},
      {"truncated sequence at the line end", "{\"id\":1}\xE2\x82"},
      {"continuation byte alone", "\x80"},
  };
  for (const auto& [name, bad] : bad_lines) {
    SCOPED_TRACE(name);
    std::unique_ptr<NativeProcess> native = start_native();
    ASSERT_TRUE(native);
    // The good first line shows that the process was answering before the bad one reached it.
    ASSERT_TRUE(write_stdin(*native, "{\"id\":1}\n" + bad + "\n", soon()));
    // The third line may find the process gone; that is what is tested.
    write_stdin(*native, "{\"id\":3}\n", soon());
    // Standard input stays open: the process must end by itself.
    const std::optional<int> status = wait_exit(*native, soon());
    EXPECT_TRUE(exited_zero(status)) << describe_status(status);
    // Only the first line may be answered. A reply with id 3 would mean that the loop read on past
    // the bad line.
    EXPECT_EQ(rest_of_stdout(*native, soon()),
              std::optional<std::string>(unknown("1") + "\n"));
    EXPECT_EQ(stderr_text(*native), "");
  }
}

TEST(HostChannel, LongLineHasNoLimit) {
  std::unique_ptr<NativeProcess> native = start_native();
  ASSERT_TRUE(native);
  // 3 << 20 is 3,145,728 letters, far more than a pipe holds by default, so the line reaches the
  // child in many pieces and has to be put together again.
  const std::string id = "\"" + std::string(3 << 20, 'a') + "\"";
  ASSERT_TRUE(write_stdin(*native, "{\"id\":" + id + "}\n", soon()));
  const std::optional<std::string> reply = read_line(*native, soon());
  ASSERT_TRUE(reply.has_value());
  // A plain comparison inside EXPECT_TRUE, because EXPECT_EQ would print both texts of 3 MiB on a
  // mismatch. The message gives the size instead.
  EXPECT_TRUE(*reply == unknown(id))
      << "reply of " << reply->size() << " bytes differs";
  expect_next_line_is_probe_reply(*native);
}

TEST(HostChannel, RepliesComeInRequestOrder) {
  std::unique_ptr<NativeProcess> native = start_native();
  ASSERT_TRUE(native);
  std::string lines;
  constexpr int COUNT = 500;
  // Adds 500 unknown commands and, after each i that 50 divides, a start that must fail: ten of
  // them, with ids 0.5, 50.5 up to 450.5. The fraction keeps these ids apart from the whole
  // numbers, and the null configuration keeps a session from opening.
  for (int i = 0; i < COUNT; ++i) {
    lines += "{\"id\":" + std::to_string(i) + "}\n";
    if (i % 50 == 0)
      lines += start_request(std::to_string(i) + ".5", "google", STATE, "null");
  }
  // All 510 requests are sent before a single reply is taken. The pump thread drains the output
  // meanwhile, so the child cannot block on a full pipe while the test is still writing.
  ASSERT_TRUE(write_stdin(*native, lines, soon()));
  for (int i = 0; i < COUNT; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read_line(*native, soon()),
              std::optional<std::string>(unknown(std::to_string(i))));
    // Must match the condition used to build the input, or the expected replies shift by one line.
    if (i % 50 == 0) {
      EXPECT_EQ(
          read_line(*native, soon()),
          std::optional<std::string>(failure("Invalid Firebase configuration",
                                             std::to_string(i) + ".5")));
    }
  }
}

// Every accepted start gives its own URL, and the page behind it was
// rendered from the decoded arguments.
TEST(HostChannel, AcceptedStartsAnswerWithTheirUrl) {
  // `args` is what is sent; `state` and `config_page` are what the page's script line must
  // contain, in decoded and re-written form.
  struct StartCase {
    std::string name;
    std::string args;
    std::string state;
    std::string config_page;
  };
  const std::string config(CONFIG_REQUEST);
  const std::string page_config(CONFIG_PAGE);
  const std::string upper = "0F5C2A1E-7B3D-4C8E-9A6F-1D2E3F4A5B6C";
  // 22 and 14 hex digits make 36 characters. With the row of 36 dashes it shows that the length
  // and the kind of characters count, while the dashes need not stand where a UUID has them.
  const std::string no_dashes = "0123456789abcdefABCDEF0123456789abcd";
  const std::string dashes(36, '-');
  // Empty texts are accepted for all six fields: a field has to be present and a string, but may
  // have no content.
  const std::string empty_page_config =
      R"({"apiKey":"","authDomain":"","projectId":"","storageBucket":"",)"
      R"("messagingSenderId":"","appId":""})";
  const std::vector<StartCase> cases = {
      {"lower-case UUID", args_of(R"("google")", as_json_string(STATE), config),
       std::string(STATE), page_config},
      {"upper-case UUID", args_of(R"("google")", as_json_string(upper), config),
       upper, page_config},
      {"36 digits without dashes",
       args_of(R"("google")", as_json_string(no_dashes), config), no_dashes,
       page_config},
      {"36 dashes", args_of(R"("google")", as_json_string(dashes), config),
       dashes, page_config},
      {"array of six strings",
       args_of(R"("google")", as_json_string(STATE),
               R"(["k","d","p","s","m","a"])"),
       std::string(STATE),
       R"({"apiKey":"k","authDomain":"d","projectId":"p",)"
       R"("storageBucket":"s","messagingSenderId":"m","appId":"a"})"},
      {"empty texts",
       args_of(R"("google")", as_json_string(STATE),
               R"({"apiKey":"","authDomain":"","projectId":"",)"
               R"("storageBucket":"","messagingSenderId":"","appId":""})"),
       std::string(STATE), empty_page_config},
      {"texts that need escapes",
       args_of(R"("google")", as_json_string(STATE),
               R"(["x\"y\\z","\n\t\u0001","\u007f\/<\u00e9","","",""])"),
       std::string(STATE),
       std::string(R"({"apiKey":"x\"y\\z","authDomain":"\n\t\u0001",)") +
           "\"projectId\":\"\x7F/<\xC3\xA9\"," +
           R"("storageBucket":"","messagingSenderId":"","appId":""})"},
      {"provider spelled with an escape, further arguments",
       R"({"extra":1,"provider":"\u0067oogle","state":)" +
           as_json_string(STATE) + R"(,"firebaseConfig":)" + config + "}",
       std::string(STATE), page_config},
  };
  std::unique_ptr<NativeProcess> native = start_native();
  ASSERT_TRUE(native);
  std::vector<std::uint16_t> ports;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const StartCase& test = cases[i];
    SCOPED_TRACE(test.name);
    // The ids run 100, 101 and so on, so a reply that belongs to another start does not match.
    const std::string id = std::to_string(100 + i);
    ASSERT_TRUE(
        write_stdin(*native, start_with_args(id, test.args) + "\n", soon()));
    const std::optional<std::string> reply = read_line(*native, soon());
    ASSERT_TRUE(reply.has_value());
    const std::optional<std::uint16_t> port = port_of_reply(*reply, id);
    ASSERT_TRUE(port.has_value()) << *reply;
    // The new port is added to the list only after this loop, so it is compared with the earlier
    // ones and never with itself.
    for (std::uint16_t other : ports) EXPECT_NE(other, *port);
    ports.push_back(*port);
    // The start wrote nothing but its reply.
    expect_next_line_is_probe_reply(*native);

    // Fetches the page over a connection of its own, which shows that the port in the reply really
    // has a listener behind it.
    Result<HttpResponse> page =
        exchange(*port, get_request(*port, "/"), soon());
    ASSERT_TRUE(page.ok()) << page.error();
    EXPECT_EQ(page.value().status, 200);
    // State and configuration are looked for as one whole script line, so a page with the right
    // state but another start's configuration fails too.
    EXPECT_NE(
        page.value().body.find(page_script_line(test.state, test.config_page)),
        std::string::npos)
        << "wanted " << page_script_line(test.state, test.config_page);
  }
}

TEST(HostChannel, EndOfInputEndsServingSessions) {
  std::unique_ptr<NativeProcess> native = start_native();
  ASSERT_TRUE(native);
  const std::optional<std::uint16_t> port = start_session(*native);
  ASSERT_TRUE(port.has_value());
  // The session is still waiting for its sign-in here. The end of input must end the process all
  // the same, and with status 0.
  close_stdin(*native);
  const std::optional<int> status = wait_exit(*native, soon());
  EXPECT_TRUE(exited_zero(status)) << describe_status(status);
  EXPECT_TRUE(port_refuses(*port, soon()));
  // start_session has already taken the reply with the URL, so an empty rest means that shutting
  // down wrote nothing more.
  EXPECT_EQ(rest_of_stdout(*native, soon()), std::optional<std::string>(""));
  EXPECT_EQ(stderr_text(*native), "");
}

// A parent that stops reading must not kill the process through SIGPIPE:
// it keeps reading (and answering into the void) until its input ends.
TEST(HostChannel, KeepsReadingWhenStdoutReaderIsGone) {
  // start_native gives the child the default SIGPIPE disposition, which kills on a write to a
  // closed pipe. The process survives only if it deals with that signal itself.
  std::unique_ptr<NativeProcess> native =
      start_native({.drop_stdout_reader = true});
  ASSERT_TRUE(native);
  std::string lines = start_request("1", "google", STATE, CONFIG_REQUEST);
  // Far more than a pipe holds: the writes only finish if the process
  // reads on after its replies fail.
  for (int i = 0; i < 4000; ++i) {
    // Each line is 111 to 114 bytes long, about 455,000 bytes in all, while a Linux pipe holds
    // 65,536 by default.
    lines += R"({"id":")" + std::string(100, 'p') + std::to_string(i) + "\"}\n";
  }
  lines += start_request("2", "google", STATE, CONFIG_REQUEST);
  EXPECT_TRUE(write_stdin(*native, lines, deadline_in(milliseconds(8000))));
  // Must come before close_stdin: after that the process is expected to exit, and the check would
  // say nothing.
  EXPECT_TRUE(still_running(*native));
  close_stdin(*native);
  const std::optional<int> status = wait_exit(*native, soon());
  // Replies that could not be delivered do not count as an error: the exit status is still 0 and
  // standard error stays empty.
  EXPECT_TRUE(exited_zero(status)) << describe_status(status);
  EXPECT_EQ(stderr_text(*native), "");
}

}  // namespace
}  // namespace zelto
