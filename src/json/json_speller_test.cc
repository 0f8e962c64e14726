#include "json/json_speller.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "json/json_events.h"
#include "json/json_read.h"
#include "support/json_text.h"

namespace zelto {
namespace {

TEST(JsonSpeller, IsDoneOnlyWhenTheValueHasEnded) {
  JsonSpeller speller;
  speller.start_object();
  speller.key("a");
  speller.start_array();
  speller.scalar(1);
  EXPECT_FALSE(speller.done());
  EXPECT_EQ(speller.depth(), 2u);
  speller.end_array();
  EXPECT_FALSE(speller.done());
  speller.end_object();
  EXPECT_TRUE(speller.done());
  EXPECT_EQ(speller.text, R"({"a":[1]})");
}

// Hands the events of a text to a speller.
struct ToSpeller {
  JsonSpeller& speller;
  bool null() { return scalar(nullptr); }
  bool boolean(bool value) { return scalar(value); }
  bool number_integer(std::int64_t value) { return scalar(value); }
  bool number_unsigned(std::uint64_t value) { return scalar(value); }
  bool number_float(double value) { return scalar(value); }
  bool string(std::string& text) { return scalar(text); }
  bool start_object() { return speller.start_object(), true; }
  bool start_array() { return speller.start_array(), true; }
  bool end_object() { return speller.end_object(), true; }
  bool end_array() { return speller.end_array(), true; }
  bool key(std::string& name) { return speller.key(name), true; }
  bool parse_error(std::size_t, std::string_view) { return false; }
  bool scalar(const Json& value) { return speller.scalar(value), true; }
};

// Offsets past `narrow_limit` are held wide, from the member where they
// first do not fit on: the members before it and after it, repeated names
// across the change, tidying before and after it, and objects nested in
// one that has changed all come out as the writer writes the value.
TEST(JsonSpeller, SpellsObjectsWhoseOffsetsOutgrowThirtyTwoBits) {
  // A name of its own first, then 200 distinct names of which the first
  // 100 come again.
  std::string many = R"({"first":0)";
  for (std::size_t i = 0; i < 300; ++i) {
    many += ",\"n" + std::to_string((i * 37) % 200) + "\":[" +
            std::to_string(i) + "]";
  }
  many += R"(,"z":{"b":{"d":1,"c":2,"d":3},"a":"\u00e9\n"}})";
  const std::string texts[] = {
      many,
      R"({"b":1,"a":2,"b":{"y":[1,{"x":true}],"w":null}})",
      R"([{"k":1},{"k":2,"j":{"k":3,"i":4}}])",
  };
  for (const std::uint64_t limit : {0, 1, 5, 40, 1000, 3000}) {
    for (const std::string& text : texts) {
      SCOPED_TRACE(std::to_string(limit) + ": " + text.substr(0, 40));
      JsonSpeller speller;
      speller.narrow_limit = limit;
      ToSpeller events{speller};
      ASSERT_TRUE(parse_json_events(text, events));
      ASSERT_TRUE(speller.done());
      EXPECT_EQ(speller.text, to_json_text(read_json(text).value()));
    }
  }
}

}  // namespace
}  // namespace zelto
