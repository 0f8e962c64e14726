/*
 * Decodes sign-in bodies with decode_callback_payload and checks either the record that comes out
 * or the refusal that comes back. Accepted records go through payload_to_json and are compared as
 * text, so one string shows all three members; refusals are matched by the start of their message.
 * Helpers wrap a credential in a body with a fixed provider and state. Further tests put malformed
 * bytes at different places in a body, and bound the time spent on very deep nesting, both where
 * it is skipped and where it is refused.
 */
#include "oauth/callback_payload.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "json/utf8.h"
#include "support/json_text.h"

namespace zelto {
namespace {

// This is a pointer, not a std::string: one case below uses STATE + 1 to drop the leading "0",
// which it spells as an escape instead. Joining it to a literal therefore needs a std::string on
// one side.
constexpr const char* STATE = "0f3c2a9e-5b7d-4e1a-9c8b-2d6f4a1e7b30";

// The text is 2 * levels bytes long and nests exactly `levels` deep.
std::string nested_arrays(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// An object body with the given credential text, provider "google" and
// STATE.
std::string body_with(const std::string& credential) {
  // The credential is pasted in as raw JSON, so a caller can also pass broken text or text that
  // runs on, such as "1,". The body starts with "{" and no space, which lets the cases below
  // insert a further member at position 1.
  return std::string(R"({"provider":"google","state":")") + STATE +
         R"(","credential":)" + credential + "}";
}

// What payload_to_json gives for provider "google", STATE and a credential
// written as `credential`.
std::string event_payload(const std::string& credential) {
  // The credential must be given as the writer spells it, not as it was sent: names sorted, the
  // last of repeated names kept, and numbers shortened, so 1.50 is expected as 1.5.
  return R"({"credential":)" + credential +
         R"(,"provider":"google","state":")" + STATE + "\"}";
}

struct AcceptedCase {
  const char* name;
  std::string body;
  std::string payload;  // payload_to_json of the record, as written
};

TEST(DecodeCallbackPayload, AcceptsThePostingInItsForms) {
  const std::string state = STATE;
  const AcceptedCase cases[] = {
      {"page's posting",
       body_with(R"({"idToken":"t","providerId":"google.com"})"),
       event_payload(R"({"idToken":"t","providerId":"google.com"})")},
      {"members in another order",
       R"({"state":")" + state +
           R"(","credential":{"a":1},"provider":"google"})",
       event_payload(R"({"a":1})")},
      {"further member skipped",
       R"({"extra":[1,{"a":null}],"provider":"google","state":")" + state +
           R"(","credential":7})",
       event_payload("7")},
      {"further member repeated",
       R"({"x":1,"provider":"google","x":{"x":2},"state":")" + state +
           R"(","x":[],"credential":7})",
       event_payload("7")},
      {"name of another case is another member",
       R"({"Provider":"x","provider":"google","State":1,"state":")" + state +
           R"(","Credential":2,"credential":3})",
       event_payload("3")},
      {"array form", R"(["google",")" + state + R"(",{"b":1,"a":2}])",
       event_payload(R"({"a":2,"b":1})")},
      {"array form with null credential",
       R"(["google",")" + state + R"(",null])", event_payload("null")},
      {"null credential", body_with("null"), event_payload("null")},
      {"number credential", body_with("42"), event_payload("42")},
      {"string credential", body_with(R"("tok")"), event_payload(R"("tok")")},
      {"array credential", body_with("[1,[2],{}]"),
       event_payload("[1,[2],{}]")},
      {"boolean credential", body_with("false"), event_payload("false")},
      {"members re-ordered", body_with(R"({"b":1,"a":2})"),
       event_payload(R"({"a":2,"b":1})")},
      {"repeated name in credential keeps last",
       body_with(R"({"a":1,"a":{"c":2}})"), event_payload(R"({"a":{"c":2}})")},
      {"float shortened", body_with("1.50"), event_payload("1.5")},
      {"underflow becomes zero", body_with("[1e-400]"), event_payload("[0.0]")},
      {"escape decoded", body_with(R"("\u0041\u00e9\/")"),
       event_payload("\"A\xC3\xA9/\"")},
      {"control character escaped", body_with(R"("\u0001")"),
       event_payload(R"("\u0001")")},
      {"escaped provider and state",
       std::string(R"({"provider":"\u0067oogle","state":"\u0030)") +
           (STATE + 1) + R"(","credential":1})",
       event_payload("1")},
      {"escaped member names",
       R"({"\u0070rovider":"google","st\u0061te":")" + state +
           R"(","credential\u0020":0,"cred\u0065ntial":1})",
       event_payload("1")},
      {"white space around", " \r\n\t" + body_with("1") + "\n  ",
       event_payload("1")},
      {"white space inside",
       R"({ "provider" : "google" , "state" : ")" + state +
           R"(" , "credential" : [ 1 , 2 ] })",
       event_payload("[1,2]")},
      {"127 levels in all", body_with(nested_arrays(126)),
       event_payload(nested_arrays(126))},
      {"127 levels in all, array form",
       R"(["google",")" + state + R"(",)" + nested_arrays(126) + "]",
       event_payload(nested_arrays(126))},
      {"skipped member deeper than the limit",
       R"({"provider":"google","deep":)" + nested_arrays(1000) +
           R"(,"state":")" + state + R"(","credential":true})",
       event_payload("true")},
  };
  for (const AcceptedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Not const, because the record is moved out at the end of the loop body. Provider and state
    // are therefore compared first, while the record still holds them.
    Result<DesktopOAuthPayload> decoded = decode_callback_payload(c.body);
    // ASSERT ends the test here, since the lines below need a decoded value.
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(decoded.value().provider, "google");
    EXPECT_EQ(decoded.value().state, STATE);
    EXPECT_EQ(to_json_text(payload_to_json(std::move(decoded).value())),
              c.payload);
  }
}

// An unexpected capital and an empty state both pass: decoding asks only that these two are
// strings.
TEST(DecodeCallbackPayload, KeepsProviderAndStateAsSent) {
  // Checking them against the session is the caller's business.
  Result<DesktopOAuthPayload> decoded =
      decode_callback_payload(R"(["Google","","x"])");
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded.value().provider, "Google");
  EXPECT_EQ(decoded.value().state, "");
  EXPECT_EQ(decoded.value().credential, Json("x"));
}

struct RefusedCase {
  const char* name;
  std::string body;
  // A prefix is enough: malformed JSON gives "Invalid JSON: " followed by details that the table
  // leaves open, while the handler's own messages are given in full.
  std::string error_start;
};

TEST(DecodeCallbackPayload, RefusesEverythingElse) {
  const std::string state = STATE;
  const std::string invalid = "Invalid JSON: ";
  const std::string too_deep = "Nesting deeper than 127 levels";
  const std::string not_record = "Not an object or array";
  // The order of checks decides which message appears. "{}" lacks all three members but names
  // provider, which is looked for first. A repeated member is refused at its key, before its
  // second value is read, so equal values make no difference. In the array form the position
  // decides: a fourth element is one too many whether it is a number or an object, while a list of
  // two is noticed only when the array ends.
  const RefusedCase cases[] = {
      {"empty", "", invalid},
      {"white space only", " \r\n\t ", invalid},
      {"byte order mark", "\xEF\xBB\xBF" + body_with("1"),
       "Byte order mark before the value"},
      {"text after value", body_with("1") + "x", invalid},
      {"NUL byte after value", body_with("1") + std::string(1, '\0') + "x",
       "NUL byte in the text"},
      {"second object after", body_with("1") + body_with("1"), invalid},
      {"second object after a line feed", body_with("1") + "\n{}", invalid},
      {"unterminated", body_with("1").substr(0, 30), invalid},
      {"cut inside the credential", body_with(R"({"a":[1,2,)"), invalid},
      {"trailing comma", body_with("1,"), invalid},
      {"null", "null", not_record},
      {"true", "true", not_record},
      {"false", "false", not_record},
      {"number", "42", not_record},
      {"string", R"("google")", not_record},
      {"empty object", "{}", "Missing member: provider"},
      {"missing credential",
       R"({"provider":"google","state":")" + state + R"("})",
       "Missing member: credential"},
      {"missing state", R"({"provider":"google","credential":1})",
       "Missing member: state"},
      {"missing provider", R"({"state":")" + state + R"(","credential":1})",
       "Missing member: provider"},
      {"provider twice, same value",
       R"({"provider":"google","provider":"google","state":")" + state +
           R"(","credential":1})",
       "Repeated member: provider"},
      {"state twice",
       R"({"provider":"google","state":")" + state + R"(","state":")" + state +
           R"(","credential":1})",
       "Repeated member: state"},
      {"credential twice", body_with("1").insert(1, R"("credential":1,)"),
       "Repeated member: credential"},
      {"credential twice, one spelled with an escape",
       body_with("1").insert(1, R"("cr\u0065dential":1,)"),
       "Repeated member: credential"},
      {"state a number", R"({"provider":"google","state":5,"credential":1})",
       "state is not a string"},
      {"state null", R"({"provider":"google","state":null,"credential":1})",
       "state is not a string"},
      {"provider an object",
       R"({"provider":{"name":"google"},"state":"s","credential":1})",
       "provider is not a string"},
      {"provider an array",
       R"({"provider":["google"],"state":"s","credential":1})",
       "provider is not a string"},
      {"empty array", "[]", "Fewer than three elements"},
      {"array of two", R"(["google",")" + state + R"("])",
       "Fewer than three elements"},
      {"array of four", R"(["google",")" + state + R"(",1,2])",
       "More than three elements"},
      {"array of four, last an object", R"(["google",")" + state + R"(",1,{}])",
       "More than three elements"},
      {"array with number provider", R"([1,")" + state + R"(",1])",
       "provider is not a string"},
      {"array with array state", R"(["google",[],1])", "state is not a string"},
      {"overflow in credential", body_with("{\"n\":1e400}"), invalid},
      {"overflow in skipped member",
       R"({"x":1e400,"provider":"google","state":"s","credential":1})",
       invalid},
      {"malformed skipped member",
       R"({"x":[1,],"provider":"google","state":"s","credential":1})", invalid},
      {"byte 0xFF in a string", body_with("\"\xFF\""), invalid},
      {"raw control character in state",
       "{\"provider\":\"google\",\"state\":\"a\x01\",\"credential\":1}",
       invalid},
      {"128 levels in all", body_with(nested_arrays(127)), too_deep},
      {"128 levels in all, array form",
       R"(["google",")" + state + R"(",)" + nested_arrays(127) + "]", too_deep},
      {"128 levels of objects in the credential",
       [] {
         // Builds 127 objects, each holding the next under "a", around the number 0. The number
         // adds no level, so with the record there are 128. This checks that objects count towards
         // the limit just as arrays do.
         std::string credential;
         for (int i = 0; i < 127; ++i) credential += R"({"a":)";
         return body_with(credential + "0" + std::string(127, '}'));
       }(),
       too_deep},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<DesktopOAuthPayload> decoded = decode_callback_payload(c.body);
    // The message may be read only from a failed result, so an accepted body ends the test here.
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().substr(0, c.error_start.size()), c.error_start)
        << decoded.error();
  }
}

// The callback reads its body once, through the decoding, so the decoding
// itself must refuse every body that is not UTF-8, wherever the bad bytes
// stand: the places are tried with each kind of malformed sequence.
TEST(DecodeCallbackPayload, RefusesEveryBodyThatIsNotUtf8) {
  const std::string state = STATE;
  // "@" marks where the bytes go. With a well-formed character there in
  // place of them, the body is accepted when the place is inside a string.
  const struct {
    // Each body holds exactly one "@", and the fixed state contains none, so the first one found
    // is the marker. The places cover values and names, both read and skipped, and also the gaps
    // outside any string.
    const char* name;
    std::string body;
    bool in_string;
  } places[] = {
      {"provider",
       R"({"provider":"goo@gle","state":")" + state + R"(","credential":1})",
       true},
      {"state", R"({"provider":"google","state":"@","credential":1})", true},
      {"credential string", body_with(R"("a@b")"), true},
      {"credential member name", body_with(R"({"a@":1})"), true},
      {"credential in the array form",
       R"(["google",")" + state + R"(",["x","@"]])", true},
      {"skipped member name",
       R"({"x@":1,"provider":"google","state":")" + state +
           R"(","credential":1})",
       true},
      {"skipped member value",
       R"({"x":"@","provider":"google","state":")" + state +
           R"(","credential":1})",
       true},
      {"deep in a skipped member",
       R"({"x":[[{"y":["@"]}]],"provider":"google","state":")" + state +
           R"(","credential":1})",
       true},
      {"between tokens",
       R"({"provider":"google",@"state":")" + state + R"(","credential":1})",
       false},
      {"before the value", "@" + body_with("1"), false},
      {"after the value", body_with("1") + "@", false},
  };
  // Each sequence stays malformed whatever follows the marker, which is an ASCII character or the
  // end of the text. The cut three-byte form, for instance, lacks its third byte, and neither a
  // quote nor the end can supply it.
  const struct {
    const char* name;
    std::string bytes;
  } malformed[] = {
      {"byte 0xFF", "\xFF"},
      {"lone continuation byte", "\x80"},
      {"overlong solidus", "\xC0\xAF"},
      {"overlong three-byte form", "\xE0\x80\xAF"},
      {"surrogate U+D800", "\xED\xA0\x80"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80"},
      {"three-byte form cut short", "\xE2\x9C"},
      {"lead byte 0xF5", "\xF5\x80\x80\x80"},
  };
  for (const auto& place : places) {
    SCOPED_TRACE(place.name);
    const std::size_t at = place.body.find('@');
    std::string well_formed = place.body;
    well_formed.replace(at, 1, "\xE2\x9C\x93");  // U+2713
    // This is the control for the loop below. Inside a string the valid character is accepted, so
    // a refusal there is due to the malformed bytes alone. Outside strings even valid non-ASCII
    // text is refused, because JSON allows none between its tokens.
    EXPECT_EQ(decode_callback_payload(well_formed).ok(), place.in_string);
    for (const auto& bytes : malformed) {
      SCOPED_TRACE(bytes.name);
      std::string body = place.body;
      body.replace(at, 1, bytes.bytes);
      // Checks the table itself: if the bytes happened to form valid UTF-8 at this place, the
      // refusal below would prove nothing about encoding.
      ASSERT_FALSE(is_valid_utf8(body));
      EXPECT_FALSE(decode_callback_payload(body).ok());
    }
  }
}

TEST(DecodeCallbackPayload, PassesOverADeepSkippedMemberQuickly) {
  // 500,000 levels in a body just under the 1 MiB a callback may have.
  const std::size_t levels = 500'000;
  // The brackets take 1,000,000 bytes and the rest of the body 95, which leaves the size below the
  // bound asserted next. The deep member stands last, after all three required ones, so the walk
  // has to pass over it in full before the record can end.
  const std::string body =
      R"({"provider":"google","state":")" + std::string(STATE) +
      R"(","credential":null,"extra":)" + nested_arrays(levels) + "}";
  ASSERT_LT(body.size(), 1'048'576u);
  // The steady clock never runs backwards, so a change of the system's time cannot disturb the
  // measurement. The body is built before the clock starts.
  const auto start = std::chrono::steady_clock::now();
  const Result<DesktopOAuthPayload> decoded = decode_callback_payload(body);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  // A null credential counts as present; leaving the member out would have been refused instead.
  EXPECT_EQ(decoded.value().credential, Json(nullptr));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST(DecodeCallbackPayload, RefusesTenMillionOpeningBracketsInTheCredential) {
  // The brackets are never closed, so the text is malformed as well as too deep. Getting the depth
  // message shows that the walk stops at the bracket that goes too far: the record and 126 arrays
  // are allowed, and the 127th array is refused.
  const std::string body = R"({"provider":"google","state":"s","credential":)" +
                           // NOLINTNEXTLINE(bugprone-string-constructor)
                           std::string(10'000'000, '[');
  const auto start = std::chrono::steady_clock::now();
  const Result<DesktopOAuthPayload> decoded = decode_callback_payload(body);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error(), "Nesting deeper than 127 levels");
  // The short bound holds because the millions of brackets after the refused one need not be read.
  EXPECT_LT(elapsed, std::chrono::milliseconds(100));
}

TEST(PayloadToJson, HoldsTheThreeMembers) {
  // The double braces make an object with one member, not an array of two strings, since
  // nlohmann's library reads a list of pairs that start with a string as an object.
  DesktopOAuthPayload payload{"google", "s", Json{{"idToken", "t"}}};
  EXPECT_EQ(
      to_json_text(payload_to_json(std::move(payload))),
      R"({"credential":{"idToken":"t"},"provider":"google","state":"s"})");
}

}  // namespace
}  // namespace zelto
