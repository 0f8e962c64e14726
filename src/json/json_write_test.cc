/*
 * Checks the JSON writer's text and its length estimate. Tables of literal text pin the spelling
 * of each kind of value, the escapes and the float layouts; sweeps over very many doubles then
 * compare the writer with std::to_chars, and read_json takes written floats back to confirm that
 * no bit was lost. The length tests hold compact_length_without_escapes to an exact count where no
 * number occurs and to an upper bound where one does. Random sweeps use fixed seeds, so a failing
 * value turns up again on the next run.
 */
#include "json/json_write.h"

#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "support/json_text.h"
#include "support/read_json.h"

namespace zelto {
namespace {

// 36 bytes, none of which needs an escape, so it adds exactly 38 with its quotes and the "event"
// row below can demand an exact length.
constexpr const char* STATE_LIKE = "3f2b8c1e-9d4a-4e6f-b7c2-5a1d0e8f9c3b";

// `value` is a Json so that the C++ type of each initializer picks the branch of write_json:
// nullptr gives null, a plain 0 a signed integer, std::uint64_t an unsigned one and 1.5 a double.
struct WriteCase {
  const char* name;
  Json value;
  std::string text;
};

// The smallest signed integer is built as -9223372036854775807 - 1 because 9223372036854775808
// does not fit the signed type before the minus applies. In the object row "Z" (0x5A) must precede
// "z" (0x7A), and the name that starts with 0xC3 comes last because std::string compares bytes as
// unsigned. Arrays go through Json::array, since a braced list of pairs that begin with strings
// would become an object.
TEST(WriteJson, WritesCompactText) {
  const WriteCase cases[] = {
      {"null", nullptr, "null"},
      {"true", true, "true"},
      {"false", false, "false"},
      {"zero", 0, "0"},
      {"unsigned", std::uint64_t{18446744073709551615u},
       "18446744073709551615"},
      {"signed", std::int64_t{-9223372036854775807 - 1},
       "-9223372036854775808"},
      {"negative", -7, "-7"},
      {"string", "text", "\"text\""},
      {"empty string", "", "\"\""},
      {"empty array", Json::array(), "[]"},
      {"empty object", Json::object(), "{}"},
      {"array", Json::array({1, "a", nullptr, Json::array({true})}),
       "[1,\"a\",null,[true]]"},
      {"object in byte order of names",
       Json{{"b", 1}, {"a", Json{{"z", 0}, {"Z", 1}}}, {"\xC3\xA9", 2}},
       "{\"a\":{\"Z\":1,\"z\":0},\"b\":1,\"\xC3\xA9\":2}"},
      {"names escaped", Json{{"a\"b", 1}}, R"({"a\"b":1})"},
      {"float", 1.5, "1.5"},
      {"float in array", Json::array({100.0, -0.0}), "[100.0,-0.0]"},
      {"not a number", std::nan(""), "null"},
      {"infinity", std::numeric_limits<double>::infinity(), "null"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_json_text(c.value), c.text);
  }
}

// Both functions must leave what `out` already holds. write_json itself depends on this: it writes
// each element and member into the same string, so clearing it anywhere would lose the text
// before.
TEST(WriteJson, AppendsToOutput) {
  std::string out = "x";
  write_json(Json::array({1}), out);
  write_json_string("y", out);
  EXPECT_EQ(out, "x[1]\"y\"");
}

TEST(WriteJsonString, EscapesOnlyQuoteBackslashAndControlCharacters) {
  std::string controls;
  // Filled byte by byte because the first one is NUL, at which a string built from a plain literal
  // would end.
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  const struct {
    const char* name;
    std::string text;
    std::string written;
  } cases[] = {
      {"U+0000..U+001F", controls,
       "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007"
       "\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
       "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017"
       "\\u0018\\u0019\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f\""},
      {"quote", "a\"b", R"("a\"b")"},
      {"backslash", "a\\b", R"("a\\b")"},
      {"solidus", "a/b", R"("a/b")"},
      {"space and tilde", " ~", R"(" ~")"},
      {"U+007F", "\x7F", "\"\x7F\""},
      {"U+00E9", "\xC3\xA9", "\"\xC3\xA9\""},
      {"U+2028 and U+2029", "\xE2\x80\xA8\xE2\x80\xA9",
       "\"\xE2\x80\xA8\xE2\x80\xA9\""},
      {"U+1F600", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"mixed", "x\ty\"z\\", R"("x\ty\"z\\")"},
      {"empty", "", R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    write_json_string(c.text, out);
    EXPECT_EQ(out, c.written);
  }
}

// The rows sit around the choice between fixed and scientific. 0.001 has one digit and exponent
// -3: both forms take 5 bytes, and a tie goes to fixed. 1e-7 would take 9 bytes fixed against 5,
// so it becomes 1e-07. 123456789012345680000 has 17 digits and exponent 20: 21 bytes fixed against
// 22, hence fixed with its exact digits. 9007199254740993 is 2^53 + 1, which no double holds, so
// the literal is already ...992 before the writer sees it.
TEST(WriteJson, SpellsFloatsInTheShortestForm) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {1.50, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {0.001, "0.001"},
      {0.3, "0.3"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-7, "1e-07"},
      {1.5e-7, "1.5e-07"},
      {1e16, "1e+16"},
      {1e21, "1e+21"},
      {1e22, "1e+22"},
      {1e23, "1e+23"},
      {123456789012345680000.0, "123456789012345683968.0"},  // exact digits
      {36028797018963968.0, "36028797018963968.0"},          // 2^55
      {9007199254740993.0, "9007199254740992.0"},
      {5e-324, "5e-324"},
      {-5e-324, "-5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {-DBL_MAX, "-1.7976931348623157e+308"},
      {1e300, "1e+300"},
      {1e-300, "1e-300"},
      {1e100, "1e+100"},
      {5e-10, "5e-10"},
      {8.98846567431158e307, "8.98846567431158e+307"},  // 2^1023
      {9.5367431640625e-07, "9.5367431640625e-07"},     // 2^-20
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_json_text(c.value), c.text);
  }
}

// emit reserves this length for a line: it must hold the text whenever no
// string needs an escape, and be exact but for numbers.
TEST(CompactLengthWithoutEscapes, HoldsTheText) {
  const struct {
    const char* name;
    Json value;
    // True where the value holds no number; a number is counted at its upper bound, so only "at
    // least" can be asked of it.
    bool exact;
  } cases[] = {
      {"null", nullptr, true},
      {"true", true, true},
      {"false", false, true},
      {"string", "text", true},
      {"empty string", "", true},
      {"non-ASCII string", "\xC3\xA9\xE2\x9C\x93", true},
      {"empty array", Json::array(), true},
      {"empty object", Json::object(), true},
      {"array", Json::array({"a", nullptr, Json::array({true}), ""}), true},
      {"object", Json{{"b", "x"}, {"a", Json{{"z", false}, {"", nullptr}}}},
       true},
      {"nested empties", Json{{"a", Json::array({Json::object()})}}, true},
      {"event",
       Json{{"event", "desktop-oauth-callback"},
            {"payload", Json{{"credential", Json{{"idToken", "t"}}},
                             {"provider", "google"},
                             {"state", STATE_LIKE}}}},
       true},
      {"integers",
       Json::array({0, std::int64_t{-9223372036854775807 - 1},
                    std::uint64_t{18446744073709551615u}}),
       false},
      {"floats",
       Json::array({-1.2345678901234567e21, -2.2250738585072014e-308, -DBL_MAX,
                    -0.0, 0.30000000000000004}),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t written = to_json_text(c.value).size();
    if (c.exact) {
      // For {"a":[{}]} the count is 1 for the object, 1 + 4 for the name and its punctuation, 2
      // for an array of one element and 2 for the empty object: 10, the size of the text.
      EXPECT_EQ(compact_length_without_escapes(c.value), written);
    } else {
      EXPECT_GE(compact_length_without_escapes(c.value), written);
    }
  }
  // An escape is what it leaves out.
  EXPECT_LT(compact_length_without_escapes("a\"b\n"),
            to_json_text("a\"b\n").size());
}

// Every number's text within its share of the length, at every binary
// exponent of the doubles, the longest integers and the extremes.
TEST(CompactLengthWithoutEscapes, HoldsEveryNumber) {
  // The share of one number, taken through the public function because the constant behind it is
  // local to json_write.cc.
  const std::size_t one = compact_length_without_escapes(Json(0));
  // -1074 is the exponent of the smallest subnormal and 1023 that of the largest power of two. The
  // values are negative so that the sign counts towards the length; below the smallest subnormal
  // lies zero, written "-0.0".
  for (int exponent = -1074; exponent <= 1023; ++exponent) {
    const double power = std::ldexp(1.0, exponent);
    for (const double value : {-power, -std::nextafter(power, 0.0),
                               -std::nextafter(power, HUGE_VAL)}) {
      ASSERT_LE(to_json_text(value).size(), one) << value;
    }
  }
  // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp)
  std::mt19937_64 random(5);
  for (int i = 0; i < 100'000; ++i) {
    // Setting the top bit makes every value negative, the longer spelling. NaN and infinity need
    // no skipping here, as "null" fits too.
    const auto value =
        std::bit_cast<double>(random() | (std::uint64_t{1} << 63));
    ASSERT_LE(to_json_text(value).size(), one) << value;
  }
  EXPECT_LE(to_json_text(std::int64_t{-9223372036854775807 - 1}).size(), one);
  EXPECT_LE(to_json_text(std::uint64_t{18446744073709551615u}).size(), one);
}

// What std::to_chars(double) gives, spelled as a float. The product cannot
// use it (not on every platform it ships on); the tests run where it is.
std::string oracle(double value) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value);
  std::string spelled(text, result.ptr);
  // 100 comes out of std::to_chars as "100" and becomes "100.0", while "1e+22" already reads as a
  // float. Only finite values may be passed: "inf" would gain a ".0" and never match the writer's
  // "null".
  if (spelled.find_first_of(".e") == std::string::npos) spelled += ".0";
  return spelled;
}

// ASSERT_EQ returns from this helper only, so callers look at HasFatalFailure to stop their own
// loops. The bit pattern in the message identifies the double exactly.
void expect_as_oracle(double value) {
  ASSERT_EQ(to_json_text(value), oracle(value))
      << std::bit_cast<std::uint64_t>(value);
}

TEST(WriteJson, FloatsReadBackAsTheSameDouble) {
  // The same cases on every run.
  // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp)
  std::mt19937_64 random(99);
  for (int i = 0; i < 20'000; ++i) {
    const auto value = std::bit_cast<double>(random());
    // NaN and infinity are written null, which cannot read back as a number.
    if (!std::isfinite(value)) continue;
    const std::string written = to_json_text(value);
    const Result<Json> read = read_json(written);
    ASSERT_TRUE(read.ok()) << written;
    // Without the added ".0" a whole number such as 100.0 would read back as an integer, and the
    // value alone would not show it.
    ASSERT_TRUE(read.value().is_number_float()) << written;
    // Bits are compared because 0.0 == -0.0 holds, which would hide a lost sign.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(read.value().get<double>()),
              std::bit_cast<std::uint64_t>(value))
        << written;
  }
}

// Powers of two are where the gap below a double is half the gap above, the case for which
// decimal_reading_back tries a second candidate. The neighbours on both sides check that the
// ordinary path holds right beside it.
TEST(WriteJson, FloatsMatchToCharsAtEveryPowerOfTwo) {
  for (int exponent = -1074; exponent <= 1023; ++exponent) {
    const double power = std::ldexp(1.0, exponent);
    for (const double value : {power, -power, std::nextafter(power, 0.0),
                               std::nextafter(power, HUGE_VAL)}) {
      expect_as_oracle(value);
      if (HasFatalFailure()) return;
    }
  }
}

// Random bits spread over all binary exponents and usually need 16 or 17 digits, so this sweep
// works the long end of the bisection in shortest_decimal; the next one works the short end.
TEST(WriteJson, FloatsMatchToCharsOnRandomBitPatterns) {
  // The same cases on every run.
  // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp)
  std::mt19937_64 random(20240601);
  for (int i = 0; i < 300'000; ++i) {
    const auto value = std::bit_cast<double>(random());
    if (!std::isfinite(value)) continue;
    expect_as_oracle(value);
    if (HasFatalFailure()) return;
  }
}

TEST(WriteJson, FloatsMatchToCharsOnShortDecimals) {
  // Numbers of few digits, as people and other programs write them.
  // The same cases on every run.
  // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp)
  std::mt19937_64 random(7);
  std::uniform_int_distribution<int> digits(1, 999999);
  // The range runs past both ends of the doubles on purpose, so subnormals and values near the
  // largest double are drawn as well.
  std::uniform_int_distribution<int> exponent(-330, 310);
  for (int i = 0; i < 100'000; ++i) {
    const std::string text =
        std::to_string(digits(random)) + "e" + std::to_string(exponent(random));
    const double value = std::strtod(text.c_str(), nullptr);
    // strtod gives infinity for a text such as 999999e310 and zero for 1e-330; neither is a case
    // for this comparison.
    if (!std::isfinite(value) || value == 0) continue;
    // The drawn text cannot serve as the expected one: 120000e3 is written 1.2e+08, and 7e-324
    // reads as the smallest subnormal, written 5e-324.
    expect_as_oracle(value);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace zelto
