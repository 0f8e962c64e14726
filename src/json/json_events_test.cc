// The program's reader against nlohmann's own strict parser, which the
// reader's rules were first built on: the same texts must be accepted, with
// the same values of the same kinds, and the same texts refused.
#include "json/json_events.h"

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "json/json_builder.h"
#include "json/json_read.h"
#include "support/json_text.h"
#include "support/read_json.h"

namespace zelto {
namespace {

// The same kind of value everywhere, and equal: nlohmann's own == takes 1
// and 1.0, or 1u and 1, for equal.
bool same_value(const Json& a, const Json& b) {
  // Telling the kinds apart first also means that each case below may read `b` the way it reads
  // `a`.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::array: {
      // Unequal lengths must be caught before the loop: indexing a const array past its end is
      // undefined, not an error that can be caught.
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_value(a[i], b[i])) return false;
      }
      return true;
    }
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      // The two objects are walked in step, so this relies on equal objects listing their members
      // in the same order. The size check above keeps `j` from running past the end of `b`.
      auto j = b.begin();
      for (auto i = a.begin(); i != a.end(); ++i, ++j) {
        if (i.key() != j.key() || !same_value(i.value(), j.value())) {
          return false;
        }
      }
      return true;
    }
    case Json::value_t::number_float: {
      // == takes 0.0 and -0.0 for equal, so the sign bit is compared as well. A text such as
      // -1e-400, too small for a double, is where a lost sign would show.
      const double x = a.get<double>();
      const double y = b.get<double>();
      return x == y && std::signbit(x) == std::signbit(y);
    }
    default:
      // Null, booleans, strings and both integer kinds end here. As the kinds already match, ==
      // has no conversion left to hide.
      return a == b;
  }
}

// Counts levels of arrays and objects: a scalar is 0, [] is 1 and [[1],2] is 2, the deepest branch
// deciding. It recurses once per level, which suits the short texts built here. Iterating an
// object yields its member values, so names play no part.
std::size_t depth_of(const Json& value) {
  std::size_t deepest = 0;
  if (value.is_array() || value.is_object()) {
    for (const Json& element : value) {
      deepest = std::max(deepest, depth_of(element));
    }
    return deepest + 1;
  }
  return 0;
}

// Checks one text; returns false (after recording why) when the readers
// disagree.
bool readers_agree(const std::string& text) {
  // Both readers get the very same bytes, and neither result is looked into until the verdicts
  // have been compared.
  const Result<Json> ours = read_json(text);
  // With exceptions off, a refused text comes back as a discarded value, which has to be ruled out
  // before the value means anything.
  Json theirs = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  // nlohmann skips a byte order mark, has no nesting limit and refuses
  // nothing else that the rules let through.
  const bool theirs_ok = json_events_detail::check_json_text(text).ok() &&
                         !theirs.is_discarded() &&
                         depth_of(theirs) <= MAX_JSON_DEPTH;
  // The verdicts come first because `ours` holds a value only when it accepted, and an error only
  // when it refused.
  if (ours.ok() != theirs_ok) {
    // ADD_FAILURE records the failure without leaving the function, so the caller can count it and
    // go on to the next text.
    ADD_FAILURE() << "text " << testing::PrintToString(text) << ": ours "
                  << (ours.ok() ? "accepts" : "refuses: " + ours.error())
                  << ", nlohmann " << (theirs_ok ? "accepts" : "refuses");
    return false;
  }
  // When both refuse there is nothing more to compare and the readers agree. The wording of the
  // two errors is not held against each other.
  if (ours.ok() && !same_value(ours.value(), theirs)) {
    ADD_FAILURE() << "text " << testing::PrintToString(text) << ": ours "
                  << to_json_text(ours.value()) << ", nlohmann "
                  << to_json_text(theirs);
    return false;
  }
  return true;
}

// Pieces that the texts are made of: every token, its near misses, the
// number boundaries, the escape and UTF-8 edge cases, stray bytes.
const std::vector<std::string>& pieces() {
  // Built on the first call and deliberately never deleted, so no destructor runs at exit and the
  // returned reference stays good for the whole program.
  static const std::vector<std::string>* const PIECES =
      new std::vector<std::string>{"{",
                                   "}",
                                   "[",
                                   "]",
                                   ":",
                                   ",",
                                   " ",
                                   "\t",
                                   "\n",
                                   "\r",
                                   "\"",
                                   "\\",
                                   "\"a\"",
                                   "\"\"",
                                   "\"\\u00e9\"",
                                   "\"\\ud83d\\ude00\"",
                                   "\"\\ud800\"",
                                   "\"\\udc00\"",
                                   "\"\\ud800\\u0041\"",
                                   "\"\\uD834\\uDD1E\"",
                                   "\"\\u00\"",
                                   "\"\\x\"",
                                   "\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"",
                                   "\"\\u0000\"",
                                   "\"\xC3\xA9\"",
                                   "\"\xF0\x9F\x94\x91\"",
                                   "\"\xE2\x9C\"",
                                   "\"\xED\xA0\x80\"",
                                   "\"\xC0\xAF\"",
                                   "\"\xF4\x90\x80\x80\"",
                                   "\"\x7F\"",
                                   "\"\x1F\"",
                                   "\xFF",
                                   "\x80",
                                   "\xC3\xA9",
                                   "true",
                                   "false",
                                   "null",
                                   "tru",
                                   "nul",
                                   "True",
                                   "NaN",
                                   "0",
                                   "-0",
                                   "1",
                                   "-1",
                                   "01",
                                   "-01",
                                   "1.",
                                   ".5",
                                   "1.5",
                                   "-1.5e3",
                                   "1E+2",
                                   "1e-2",
                                   "1e",
                                   "1e+",
                                   "-",
                                   "+1",
                                   "0x1",
                                   "1e400",
                                   "-1e400",
                                   "1e-400",
                                   "-1e-400",
                                   "18446744073709551615",
                                   "18446744073709551616",
                                   "-9223372036854775808",
                                   "-9223372036854775809",
                                   "9223372036854775808",
                                   "4.9e-324",
                                   "2.2250738585072014e-308",
                                   "1.7976931348623157e308",
                                   "1.7976931348623159e308",
                                   "0.1000000000000000055511151231257827",
                                   "123456789012345678901234",
                                   "\"a\":",
                                   "{\"a\":1}",
                                   "[1,2]",
                                   "{\"a\":1,\"a\":2}",
                                   "/",
                                   "//",
                                   "/**/",
                                   "'",
                                   "\xEF\xBB\xBF",
                                   std::string(1, '\0'),
                                   "x",
                                   "e",
                                   "E"};
  return *PIECES;
}

TEST(ReadJsonAgainstNlohmann, AgreesOnTextsMadeOfTrickyPieces) {
  // A fixed seed makes every run try the same texts, so a failure can be repeated. The standard
  // fixes the engine's numbers but not how the distributions use them, so another standard library
  // may build other texts.
  std::mt19937 random(20240611);
  const std::vector<std::string>& from = pieces();
  // The bounds of this distribution are inclusive, hence the - 1.
  std::uniform_int_distribution<std::size_t> pick(0, from.size() - 1);
  std::uniform_int_distribution<int> count(1, 10);
  int disagreements = 0;
  // Ten disagreements end the rounds, so that one broken rule does not flood the log with up to
  // 100,000 failures.
  for (int round = 0; round < 100'000 && disagreements < 10; ++round) {
    std::string text;
    // The count is drawn once, in the loop's first clause. Pieces are joined with nothing between
    // them, so neighbours can fuse into new tokens: "tru" and "e" give true, "-" and "1" give -1,
    // "0" and "1" give the refused 01.
    for (int n = count(random); n > 0; --n) text += from[pick(random)];
    if (!readers_agree(text)) ++disagreements;
  }
  // Each piece alone, and inside an array and an object.
  for (const std::string& piece : from) {
    // The piece twice, around a comma, so that it is read both with a separator after it and with
    // one before it.
    std::string pair = "[" + piece;
    pair += "," + piece + "]";
    for (const std::string& text :
         {piece, "[" + piece + "]", "{\"k\":" + piece + "}", pair}) {
      // For the piece 1 the four texts are 1, [1], {"k":1} and [1,1]. This loop has no cut-off:
      // its number of texts is fixed by the list.
      if (!readers_agree(text)) ++disagreements;
    }
  }
  EXPECT_EQ(disagreements, 0);
}

TEST(ReadJsonAgainstNlohmann, AgreesOnMutationsOfValidTexts) {
  // Each seed exercises different ground: nested objects with string members, numbers and literals
  // inside an array, then escapes, raw UTF-8, signed zero, a large exponent and deep brackets.
  // Starting from nearly valid texts gets edits deeper into the grammar than random pieces tend
  // to.
  const std::string seeds[] = {
      R"({"id":7,"command":"start_desktop_oauth","args":{"provider":"google","state":"3f2b8c1e-9d4a-4e6f-b7c2-5a1d0e8f9c3b","firebaseConfig":["k","d","p","s","m","a"]}})",
      R"({"provider":"google","state":"s","credential":{"idToken":"eyJ.x-_","n":[1,-2.5e-3,true,null,{}]}})",
      "[\"\\u00e9\\ud83d\\ude00\xC3\xA9\\n\",-0,0.0,1E+308,[[[]]]]",
  };
  // Bytes worth putting in: structure, string syntax, digits and signs,
  // and the bytes that start or break UTF-8 sequences.
  const std::string bytes =
      "{}[]:,\" "
      "\\/ubfnrt0123456789-+.eE\x01\x7F\x80\xBF\xC2\xE0\xED\xF0\xF4\xFF";
  std::mt19937 random(7);
  // Shared by all the seeds: once it reaches ten, later seeds are checked unedited but get no
  // rounds.
  int disagreements = 0;
  for (const std::string& seed : seeds) {
    // The unedited seed goes first, and a disagreement on it ends the test, since failures of its
    // mutations would then say little.
    ASSERT_TRUE(readers_agree(seed));
    std::uniform_int_distribution<std::size_t> byte(0, bytes.size() - 1);
    for (int round = 0; round < 30'000 && disagreements < 10; ++round) {
      std::string text = seed;
      // Few edits per text keep most of it intact, so the readers often get past the beginning
      // before they meet the damage.
      std::uniform_int_distribution<int> edits(1, 3);
      for (int n = edits(random); n > 0; --n) {
        // Rebuilt for each edit because the length changes. The upper bound is size(), one past
        // the last byte, so that an insertion can also append.
        std::uniform_int_distribution<std::size_t> at(0, text.size());
        const std::size_t where = at(random);
        switch (random() % 3) {
          case 0:
            text.insert(where, 1, bytes[byte(random)]);
            break;
          case 1:
            // At the end position there is no byte to erase or replace, so the edit is dropped and
            // the text may see fewer changes than were drawn.
            if (where < text.size()) text.erase(where, 1);
            break;
          default:
            if (where < text.size()) text[where] = bytes[byte(random)];
        }
      }
      if (!readers_agree(text)) ++disagreements;
    }
  }
  EXPECT_EQ(disagreements, 0);
}

// A handler that records what it is told, to check the order of events,
// what is passed over and where the walk stops.
struct Recorder {
  // One short string per event: "{" or "[" for a start, "end" for either kind of end, "k:" and a
  // name, "s:" and a string, and a number behind u, i or f for its kind.
  std::vector<std::string> events;
  std::size_t stop_after = SIZE_MAX;  // refuse the event after this many
  std::string skip_key;               // pass over this member's values
  std::size_t skip_start = SIZE_MAX;  // pass over the value opened as this
                                      // event (counted from 1)
  std::string failure;

  // Records before it judges, so the refused event is itself the last one in `events`. With
  // stop_after = 2 the third event is stored, `failure` is set from it and false goes back.
  bool note(std::string event) {
    events.push_back(std::move(event));
    if (events.size() <= stop_after) return true;
    failure = "stopped at " + events.back();
    return false;
  }
  JsonWalk key(std::string& name) {
    // The name is noted before the skip is decided, so a skipped member still shows its key. A
    // stop takes precedence over a skip.
    if (!note("k:" + name)) return JsonWalk::STOP;
    return name == skip_key ? JsonWalk::SKIP : JsonWalk::READ;
  }
  JsonWalk start(JsonNest nest) {
    if (!note(nest == JsonNest::OBJECT ? "{" : "[")) return JsonWalk::STOP;
    // The size now equals the number of the event just noted. In [1,{...}] the brace is event 3,
    // after "[" and "u1", so skip_start = 3 passes over that object while its "{" stays recorded.
    return events.size() == skip_start ? JsonWalk::SKIP : JsonWalk::READ;
  }
  bool end() { return note("end"); }
  bool scalar(Json& value) {
    // The prefix keeps apart kinds that print alike: an unsigned 1 and a signed 1 both dump as 1,
    // but are noted as u1 and i1.
    switch (value.type()) {
      case Json::value_t::number_unsigned:
        return note("u" + value.dump());
      case Json::value_t::number_integer:
        return note("i" + value.dump());
      case Json::value_t::number_float:
        return note("f" + value.dump());
      case Json::value_t::string:
        // get() gives the decoded text, where dump() would add quotes and escape it again.
        return note("s:" + value.get<std::string>());
      default:
        return note(value.dump());
    }
  }
};

TEST(ParseJsonEvents, ReportsValuesInOrderUpToTheFirstError) {
  struct Case {
    std::string text;
    std::vector<std::string> events;
    std::string error;  // empty: the walk succeeds
  };
  // Byte positions count from 0 and point at the start of the offending token: in [1,] the "]" is
  // byte 3, and an unterminated string is reported at its opening quote. The last two cases expect
  // no events at all, even though {} stands before the NUL, so those refusals must come before the
  // walk reports anything. The NUL case passes its length of 3 because a plain literal would end
  // at the NUL.
  const Case cases[] = {
      {R"({"a":[1,-2,{}],"b":"x"})",
       {"{", "k:a", "[", "u1", "i-2", "{", "end", "end", "k:b", "s:x", "end"},
       ""},
      {"[]", {"[", "end"}, ""},
      {" [true , null, 1.5] ", {"[", "true", "null", "f1.5", "end"}, ""},
      {"[1,]", {"[", "u1"}, "Invalid JSON: expected a value at byte 3"},
      {R"({"a":1 "b":2})",
       {"{", "k:a", "u1"},
       "Invalid JSON: expected ',' or '}' at byte 7"},
      {R"({"a":"x)",
       {"{", "k:a"},
       "Invalid JSON: unterminated string at byte 5"},
      {"[1e400]",
       {"["},
       "Invalid JSON: number beyond the range of a double at byte 1"},
      {"{} {}", {"{", "end"}, "Invalid JSON: text after the value at byte 3"},
      {"", {}, "Invalid JSON: expected a value, found the end at byte 0"},
      {"\xEF\xBB\xBF{}", {}, "Byte order mark before the value"},
      {std::string("{}\0", 3), {}, "NUL byte in the text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Recorder recorder;
    const Result<Done> walked = parse_json_events(c.text, recorder, ANY_DEPTH);
    // Success is turned into an empty string, so one comparison covers both outcomes and a failure
    // has to carry the exact message.
    EXPECT_EQ(walked.ok() ? "" : walked.error(), c.error);
    // Compared after a failed walk too, which shows that what stood before the fault was reported
    // and nothing after it.
    EXPECT_EQ(recorder.events, c.events);
  }
}

TEST(ParseJsonEvents, StopsWhenTheHandlerRefusesAndCarriesItsReason) {
  Recorder recorder;
  // "[" and "u1" pass, and "u2" is the third event and is refused, so 3 and 4 must never be
  // reported.
  recorder.stop_after = 2;
  const Result<Done> walked =
      parse_json_events("[1,2,3,4]", recorder, ANY_DEPTH);
  // An assertion that ends the test, because error() is read next and belongs to a failed result.
  ASSERT_FALSE(walked.ok());
  EXPECT_EQ(walked.error(), "stopped at u2");
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"[", "u1", "u2"}));
}

// A value passed over reports nothing, its end included, and the walk
// goes on after it; it is still read whole, so a fault in it or a level
// past the limit fails the walk.
TEST(ParseJsonEvents, PassesOverWhatTheHandlerSkips) {
  struct Case {
    std::string text;
    std::string skip_key;
    std::size_t skip_start;
    std::size_t max_depth;
    std::vector<std::string> events;
    std::string error;
  };
  // Four nested arrays, [[[[]]]]; the cases wrap them in one more, which makes five levels.
  const std::string deep = std::string(4, '[') + std::string(4, ']');
  // A skipped key covers scalars as well as arrays and objects, and each repeat of the name, as
  // the second case shows. In the last two, event 2 opens the skipped array, so three further
  // levels go unreported. A limit of 5 admits the text and the outer array's "end" follows, while
  // a limit of 4 fails inside the skipped part, before any "end".
  const Case cases[] = {
      {R"({"a":{"b":[1,{"c":2}]},"d":3})",
       "a",
       SIZE_MAX,
       ANY_DEPTH,
       {"{", "k:a", "k:d", "u3", "end"},
       ""},
      {R"({"a":"long","a":7,"b":[]})",
       "a",
       SIZE_MAX,
       ANY_DEPTH,
       {"{", "k:a", "k:a", "k:b", "[", "end", "end"},
       ""},
      {R"([1,{"x":[[]]},{},2])",
       "",
       3,
       ANY_DEPTH,
       {"[", "u1", "{", "{", "end", "u2", "end"},
       ""},
      {R"([{}])", "", 2, ANY_DEPTH, {"[", "{", "end"}, ""},
      {R"({"a":[1,}],"b":2})",
       "a",
       SIZE_MAX,
       ANY_DEPTH,
       {"{", "k:a"},
       "Invalid JSON: expected a value at byte 8"},
      {R"({"a":[1e999]})",
       "a",
       SIZE_MAX,
       ANY_DEPTH,
       {"{", "k:a"},
       "Invalid JSON: number beyond the range of a double at byte 6"},
      {"[" + deep + "]", "", 2, 5, {"[", "[", "end"}, ""},
      {"[" + deep + "]", "", 2, 4, {"[", "["}, "Nesting deeper than 4 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A new recorder for each case, since skip_start is measured against the number of events
    // noted so far.
    Recorder recorder;
    recorder.skip_key = c.skip_key;
    recorder.skip_start = c.skip_start;
    const Result<Done> walked =
        parse_json_events(c.text, recorder, c.max_depth);
    EXPECT_EQ(walked.ok() ? "" : walked.error(), c.error);
    EXPECT_EQ(recorder.events, c.events);
  }
}

}  // namespace
}  // namespace zelto
