/*
 * Runs whole command lines through read_request and compares what it holds, written back as JSON
 * text, with the expected text. The id is checked apart from the request, because it is spelled
 * from the line and not built into the value. For the id the expected text comes from a second
 * route, reading the same JSON into a value and writing that, so the two must agree byte for byte.
 * A last table holds lines that must be refused as a whole.
 */
#include "main/request_reader.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/json_text.h"
#include "support/read_json.h"

namespace zelto {
namespace {

// Two levels give "[[]]". The innermost array is empty, so `levels` is the exact depth; zero gives
// an empty string, which is no JSON value.
std::string nested_arrays(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// The request as the writer spells it, then its id's text unless that is
// null.
std::string read_text(const std::string& line) {
  // A failed result becomes a marker that is not JSON, so it cannot be mistaken for a held
  // request.
  const Result<ParsedRequest> request = read_request(line);
  if (!request.ok()) return "<refused>";
  const std::string held = to_json_text(request.value().value);
  const std::string& id = request.value().id;
  return id == "null" ? held : held + " id " + id;
}

TEST(ReadRequest, HoldsOnlyWhatTheLoopReads) {
  struct Case {
    const char* name;
    std::string line;
    std::string held;  // the request as the writer spells it
  };
  // Held members appear in name order, whatever their order in the line. In the array of nine,
  // elements 0 to 6 are held and the last two are passed over, since one more than six fields
  // already shows there are too many. In the last case the root object and 126 arrays make 127
  // levels, the deepest nesting that is accepted, even though nobody reads that member.
  const Case cases[] = {
      {"the usual request",
       R"({"id":7,"command":"start_desktop_oauth","args":{"provider":"google","state":"s","firebaseConfig":{"apiKey":"k","authDomain":"d","projectId":"p","storageBucket":"b","messagingSenderId":"m","appId":"a","extra":[1]}},"more":{"x":1}})",
       R"({"args":{"firebaseConfig":{"apiKey":"k","appId":"a","authDomain":"d","messagingSenderId":"m","projectId":"p","storageBucket":"b"},"provider":"google","state":"s"},"command":"start_desktop_oauth"} id 7)"},
      {"id held whole", R"({"id":{"b":[1,{"c":null}],"a":"x"},"z":2})",
       R"({} id {"a":"x","b":[1,{"c":null}]})"},
      {"root not an object", R"([{"id":1,"command":"x"}])", "null"},
      {"scalar root", "42", "null"},
      {"command not a string", R"({"command":["start_desktop_oauth"]})",
       R"({"command":null})"},
      {"args not an object", R"({"args":["provider","google"]})",
       R"({"args":null})"},
      {"args a string", R"({"args":"x"})", R"({"args":null})"},
      {"provider and state not strings",
       R"({"args":{"provider":{"a":1},"state":7,"other":"x"}})",
       R"({"args":{"provider":null,"state":null}})"},
      {"repeated members keep the last",
       R"({"id":1,"args":{"provider":"google"},"id":[2],"args":3})",
       R"({"args":null} id [2])"},
      {"repeated member after a skipped one",
       R"({"args":{"provider":"a","provider":[],"state":"s","state":"t"}})",
       R"({"args":{"provider":null,"state":"t"}})"},
      {"configuration fields not strings",
       R"({"args":{"firebaseConfig":{"apiKey":1,"appId":null,"projectId":{}}}})",
       R"({"args":{"firebaseConfig":{"apiKey":null,"appId":null,"projectId":null}}})"},
      {"configuration array of six",
       R"({"args":{"firebaseConfig":["k","d","p","s","m","a"]}})",
       R"({"args":{"firebaseConfig":["k","d","p","s","m","a"]}})"},
      {"configuration array with other kinds",
       R"({"args":{"firebaseConfig":["k",1,["p"],"s","m",{}]}})",
       R"({"args":{"firebaseConfig":["k",null,null,"s","m",null]}})"},
      {"configuration array of nine held to seven",
       R"({"args":{"firebaseConfig":["1","2","3","4","5","6","7",["8"],"9"]}})",
       R"({"args":{"firebaseConfig":["1","2","3","4","5","6","7"]}})"},
      {"configuration a string", R"({"args":{"firebaseConfig":"x"}})",
       R"({"args":{"firebaseConfig":null}})"},
      {"names matched after escapes",
       R"({"\u0069d":1,"comman\u0064":"x","Args":{}})",
       R"({"command":"x"} id 1)"},
      {"127 levels in a skipped member",
       R"({"id":1,"x":)" + nested_arrays(126) + "}", R"({} id 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_text(c.line), c.held);
  }
}

// The id of a request whose "id" is `text`, as read_request spells it.
std::string spelled(std::string_view text) {
  // The text is pasted in unquoted, so it must be a complete JSON value by itself. It stands one
  // level below the root, which counts towards the nesting limit.
  const Result<ParsedRequest> request =
      read_request(R"({"command":null,"id":)" + std::string(text) + "}");
  return request.ok() ? request.value().id : "<refused>";
}

// The reference for the comparison: this route builds the whole value first and does not use
// read_request.
std::string built_and_written(std::string_view text) {
  const Result<Json> value = read_json(text);
  return value.ok() ? to_json_text(value.value()) : "<refused>";
}

// The id's text, spelled without building the value, is the writer's text
// of the value the reader builds, byte for byte: member order, repeated
// names, escapes and numbers, at every depth and inside arrays as well as
// objects.
TEST(ReadRequest, SpellsTheIdAsTheWriterWritesItsValue) {
  // For example, {"a":1,"a":2} must come out as {"a":2} on both routes, and {"b":1,"a":2} with "a"
  // first.
  const std::string_view texts[] = {
      "null",
      "true",
      "-0",
      "-0.0",
      "1.50",
      "1E2",
      "1e-7",
      "123456789012345678901234567890",
      "18446744073709551615",
      "-9223372036854775808",
      R"("a\u00e9\u0001\/\"\\\t\u007f")",
      "[]",
      "{}",
      "[[],{},[[]],{\"a\":{}}]",
      R"({"b":1,"a":2})",
      R"({"a":1,"a":2})",
      R"({"a":1,"b":[1,{"d":4,"c":3,"d":5}],"a":{"z":null,"y":[true,false]}})",
      R"([{"b":1,"a":2},{"a":[{"y":1,"x":2}]},3])",
      R"({"\u00e9":1,"z":2,"Z":3,"":4,"\u0000":5,"a\u0000":6,"a":7})",
      R"({"k":{"k":{"k":{"k":[1,2,{"k":"v","j":"w"}]}}},"j":0})",
      R"([1,[2,[3,[4,[5]]]],{"x":[{"y":[]}]}])",
  };
  for (const std::string_view text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(spelled(text), built_and_written(text));
  }
}

// Objects large enough to be tidied while they grow, several times over,
// with names repeated near and far apart: the last value of each name
// stays, in name order.
TEST(ReadRequest, KeepsTheLastOfRepeatedNamesInIdObjectsOfManyMembers) {
  // 7919 shares no factor with these counts, so a name returns after exactly `names` members. With
  // 7 names the order is n0, n2, n4, n6, n1, n3, n5 and then n0 again; with 1 name all thousand
  // members collide.
  for (const std::size_t names : {1, 7, 50, 400}) {
    SCOPED_TRACE(std::to_string(names) + " names");
    std::string text = "[{";
    for (std::size_t i = 0; i < 1000; ++i) {
      if (i > 0) text += ",";
      // Names in an order other than their sorted one.
      text += "\"n" + std::to_string((i * 7919) % names) +
              "\":" + std::to_string(i);
    }
    // Another object with its own repeated name opens while the large one is still unfinished, and
    // the 0 after it checks that the enclosing array carries on correctly.
    text += R"(,"inner":{"b":1,"a":2,"b":3}},0])";
    EXPECT_EQ(spelled(text), built_and_written(text));
  }
}

TEST(ReadRequest, RefusesWhatTheReaderRefusesAnywhereInTheLine) {
  // Many of these have a sound id and the fault in a member that is otherwise skipped, so skipping
  // must still check the text. The nested cases each reach 128 levels: the root plus 127 arrays,
  // or root, args and configuration array plus 125. The NUL case passes its length, because a
  // string made from the bare literal would end before that byte.
  const std::string refused[] = {
      "",
      "{} x",
      R"({"id":1,"x":[1,]})",
      R"({"id":1,"x":1e400})",
      R"({"id":1,"x":"\ud800"})",
      "{\"id\":1,\"x\":\"\x01\"}",
      R"({"id":1,"x":)" + nested_arrays(127) + "}",
      R"({"id":)" + nested_arrays(127) + "}",
      R"({"args":{"firebaseConfig":[)" + nested_arrays(125) + "]}}",
      std::string(1'000'000, '['),
      std::string("{}\0", 3),
      "\xEF\xBB\xBF{}",
  };
  for (const std::string& line : refused) {
    // The cut keeps the million brackets out of a failure message.
    SCOPED_TRACE(line.substr(0, 60));
    EXPECT_FALSE(read_request(line).ok());
  }
}

}  // namespace
}  // namespace zelto
