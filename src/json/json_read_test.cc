/*
 * Checks the reading of JSON text from outside, by what read_json returns for texts at the edges
 * of its rules. Accepted texts are compared after being written out again, which shows decoding,
 * member order and number kinds in one string; a second look asks the value itself for its kinds
 * and bytes. Refused texts are compared by how their error starts. The nesting helpers build texts
 * of an exact depth, so that 127 and 128 levels fall on either side of the limit.
 */
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "support/json_text.h"
#include "support/read_json.h"

namespace zelto {
namespace {

// The innermost array is empty, so the count of opening brackets is the depth: 2 gives [[]].
std::string nested_arrays(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// Each level is an object with one member, and the null at the centre adds no level: 2 gives
// {"a":{"a":null}}, and 0 gives a bare null.
std::string nested_objects(std::size_t levels) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += "{\"a\":";
  text += "null";
  text.append(levels, '}');
  return text;
}

struct AcceptedCase {
  const char* name;
  std::string text;
  std::string written;  // the value as the writer spells it
};

// Comparing written text also tells integers from doubles, as the writer gives a whole double a
// fraction: 1E2 comes back as 100.0, while 42 stays 42. It shows the sign of zero too, which a
// comparison of doubles would miss: -0 is the integer 0, but -0.0 keeps its sign.
TEST(ReadJson, AcceptsAndDecodes) {
  const AcceptedCase cases[] = {
      {"object", R"({"a":1})", R"({"a":1})"},
      {"white space around", " \t\r\n{ \"a\" : [ 1 , 2 ] }\r\n \t",
       R"({"a":[1,2]})"},
      {"literals", "[null,true,false]", "[null,true,false]"},
      {"bare number", "42", "42"},
      {"bare string", R"("x")", R"("x")"},
      {"empty containers", R"({"a":{},"b":[]})", R"({"a":{},"b":[]})"},
      {"members sorted", R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {"names in byte order", R"({"b":1,"B":2,"\u00e9":3,"a":4})",
       "{\"B\":2,\"a\":4,\"b\":1,\"\xC3\xA9\":3}"},
      {"repeated name keeps last", R"({"id":1,"id":2})", R"({"id":2})"},
      {"repeated name replaces a container", R"({"a":{"x":[1]},"a":[2]})",
       R"({"a":[2]})"},
      {"repeated name inside", R"([{"a":1,"b":0,"a":3}])",
       R"([{"a":3,"b":0}])"},
      {"escape becomes raw", R"("\u00e9")", "\"\xC3\xA9\""},
      {"surrogate pair", R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {"escaped letter", R"("\u0041")", R"("A")"},
      {"escaped control", R"("\u0001")", R"("\u0001")"},
      {"escaped solidus", R"("\/")", R"("/")"},
      {"short escapes", R"("\"\\\b\f\n\r\t")", R"("\"\\\b\f\n\r\t")"},
      {"raw UTF-8", "\"caf\xC3\xA9 \xE2\x80\xA8\"",
       "\"caf\xC3\xA9 \xE2\x80\xA8\""},
      {"U+007F raw", "\"\x7F\"", "\"\x7F\""},
      {"float trailing zero", "1.50", "1.5"},
      {"float exponent", "1E2", "100.0"},
      {"negative zero integer", "-0", "0"},
      {"negative zero float", "-0.0", "-0.0"},
      {"underflow becomes zero", "1e-400", "0.0"},
      {"negative underflow", "-1e-400", "-0.0"},
      {"largest unsigned", "18446744073709551615", "18446744073709551615"},
      {"smallest signed", "-9223372036854775808", "-9223372036854775808"},
      {"past unsigned becomes float", "18446744073709551616",
       "18446744073709551616.0"},
      {"past signed becomes float", "-9223372036854775809",
       "-9223372036854775808.0"},
      {"127 levels of arrays", nested_arrays(127), nested_arrays(127)},
      {"127 levels of objects", nested_objects(127), nested_objects(127)},
  };
  for (const AcceptedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Json> read = read_json(c.text);
    // An ASSERT leaves the test at the first case that fails, so value() below is reached only
    // with a value; the trace names the case.
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(to_json_text(read.value()), c.written);
  }
}

// The same whole number is held in different kinds by its spelling: 7 is unsigned, -7 signed, and
// 7.0 and 7e0 are doubles because they have a fraction or an exponent.
TEST(ReadJson, HoldsNumbersInTheirKinds) {
  const Result<Json> read = read_json(
      "[7,-7,18446744073709551615,-9223372036854775808,18446744073709551616,"
      "7.0,7e0,1e-400]");
  ASSERT_TRUE(read.ok()) << read.error();
  const Json& v = read.value();
  EXPECT_TRUE(v[0].is_number_unsigned());
  EXPECT_EQ(v[0].get<std::uint64_t>(), 7u);
  // In nlohmann::json is_number_integer is true for unsigned numbers as well, so the second half
  // is what shows that -7 is held as signed.
  EXPECT_TRUE(v[1].is_number_integer() && !v[1].is_number_unsigned());
  EXPECT_EQ(v[1].get<std::int64_t>(), -7);
  EXPECT_EQ(v[2].get<std::uint64_t>(),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(v[3].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(v[4].is_number_float());
  // The number is 2 to the power 64, one past the largest unsigned value. A double holds it
  // exactly, so comparing for equality is sound.
  EXPECT_EQ(v[4].get<double>(), 18446744073709551616.0);
  EXPECT_TRUE(v[5].is_number_float());
  EXPECT_TRUE(v[6].is_number_float());
  EXPECT_TRUE(v[7].is_number_float());
  // 1e-400 lies below the smallest positive double, about 4.9e-324, and so reads as zero.
  EXPECT_EQ(v[7].get<double>(), 0.0);
}

TEST(ReadJson, KeepsBytesOfDecodedStrings) {
  const Result<Json> read = read_json(R"(["a\u0000b","\u0001"])");
  ASSERT_TRUE(read.ok()) << read.error();
  // The length 3 is needed: built from the literal alone, the expected string would end at its NUL
  // and hold just "a".
  EXPECT_EQ(read.value()[0].get<std::string>(), std::string("a\0b", 3));
  EXPECT_EQ(read.value()[1].get<std::string>(), "\x01");
}

// error_start is only the beginning of the message, so a case needn't spell out the detail that
// follows it.
struct RefusedCase {
  const char* name;
  std::string text;
  std::string error_start;
};

// Three kinds of message are told apart: a NUL byte or a byte order mark has its own text, nesting
// has another, and the other cases begin with the general prefix. A NUL is named as such wherever
// it stands: alone, after the value or within a string.
TEST(ReadJson, RefusesWhatTheRulesRuleOut) {
  const std::string invalid = "Invalid JSON: ";
  const std::string too_deep = "Nesting deeper than 127 levels";
  // Texts holding a NUL are given with their length, or they would end at it. The mark before the
  // number is split into two literals because \xBF1 would be read as a single escape. The sibling
  // case shows that depth falls again when an array closes: the outer array and 126 more make 127
  // levels, which pass, and only the next element, with 127 of its own, reaches 128.
  const RefusedCase cases[] = {
      {"empty", "", invalid},
      {"spaces", "   ", invalid},
      {"line feed only", "\n", invalid},
      {"text after value", "{} x", invalid},
      {"second value", "{}{}", invalid},
      {"second scalar", "1 2", invalid},
      {"nul after value", std::string("{}\0", 3), "NUL byte in the text"},
      {"nul then text after value", std::string("{}\0x", 4),
       "NUL byte in the text"},
      {"nul alone", std::string(1, '\0'), "NUL byte in the text"},
      {"unterminated object", R"({"a":1)", invalid},
      {"unterminated string", R"(")", invalid},
      {"trailing comma in array", "[1,]", invalid},
      {"trailing comma in object", R"({"a":1,})", invalid},
      {"missing comma", "[1 2]", invalid},
      {"bare word", "NaN", invalid},
      {"infinity", "Infinity", invalid},
      {"truncated literal", "tru", invalid},
      {"capital literal", "True", invalid},
      {"line comment", "// c\n{}", invalid},
      {"block comment", "/* c */{}", invalid},
      {"single quotes", "'a'", invalid},
      {"unquoted name", "{a:1}", invalid},
      {"leading zero", "01", invalid},
      {"plus sign", "+1", invalid},
      {"bare fraction", ".5", invalid},
      {"empty fraction", "1.", invalid},
      {"empty exponent", "1e", invalid},
      {"hex number", "0x10", invalid},
      {"overflow", "1e400", invalid},
      {"negative overflow", "[-1e400]", invalid},
      {"overflow in object", R"({"a":1.8e308})", invalid},
      {"byte order mark", "\xEF\xBB\xBF{}", "Byte order mark before the value"},
      {"byte order mark before number",
       "\xEF\xBB\xBF"
       "1",
       "Byte order mark before the value"},
      {"raw control character", "\"a\x01z\"", invalid},
      {"raw tab", "\"a\tz\"", invalid},
      {"raw line feed", "\"a\nz\"", invalid},
      {"raw nul", std::string("\"a\0z\"", 5), "NUL byte in the text"},
      {"unknown escape", R"("\x41")", invalid},
      {"short unicode escape", R"("\u00e")", invalid},
      {"lone high surrogate", R"("\ud800")", invalid},
      {"lone low surrogate", R"("\udc00")", invalid},
      {"high surrogate then letter", R"("\ud800a")", invalid},
      {"byte 0xFF in string", "\"\xFF\"", invalid},
      {"byte 0xC0 in string", "\"\xC0\xAF\"", invalid},
      {"byte 0xF5 in string", "\"\xF5\x80\x80\x80\"", invalid},
      {"encoded surrogate in string", "\"\xED\xA0\x80\"", invalid},
      {"above U+10FFFF in string", "\"\xF4\x90\x80\x80\"", invalid},
      {"truncated sequence in string", "\"\xE2\x9C\"", invalid},
      {"lone continuation in string", "\"\x80\"", invalid},
      {"128 levels of arrays", nested_arrays(128), too_deep},
      {"128 levels of objects", nested_objects(128), too_deep},
      {"128th level opened only", std::string(128, '['), too_deep},
      {"128th level after a sibling",
       "[" + nested_arrays(126) + "," + nested_arrays(127) + "]", too_deep},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Json> read = read_json(c.text);
    // If a text is read after all, the message shows the value it gave.
    ASSERT_FALSE(read.ok()) << to_json_text(read.value());
    EXPECT_EQ(read.error().substr(0, c.error_start.size()), c.error_start)
        << read.error();
  }
}

// A text far longer than the depth limit has to fail by its nesting, and soon: the cost of
// refusing it must stay small although ten million levels are opened.
TEST(ReadJson, RefusesTenMillionOpeningBracketsQuickly) {
  // NOLINTNEXTLINE(bugprone-string-constructor)
  const std::string text(10'000'000, '[');
  // Started after the text is built, so that filling ten million bytes is not counted.
  const auto start = std::chrono::steady_clock::now();
  const Result<Json> read = read_json(text);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(read.ok());
  // The whole message is compared here, not just its start.
  EXPECT_EQ(read.error(), "Nesting deeper than 127 levels");
  // The reader stops at the 128th level; it reads nothing beyond it.
  EXPECT_LT(elapsed, std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace zelto
