#include "json/json_speller.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "json/json_events.h"
#include "json/json_read.h"
#include "json/json_write.h"

namespace zelto {
namespace {

TEST(JsonSpeller, IsDoneOnlyWhenTheValueHasEnded) {
  JsonSpeller speller;
  speller.start(JsonNest::OBJECT);
  speller.key("a");
  speller.start(JsonNest::ARRAY);
  speller.scalar(1);
  EXPECT_FALSE(speller.done());
  EXPECT_EQ(speller.depth(), 2u);
  speller.end();
  EXPECT_FALSE(speller.done());
  speller.end();
  EXPECT_TRUE(speller.done());
  EXPECT_EQ(speller.text, R"({"a":[1]})");
}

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
      ASSERT_TRUE(parse_json_events(text, speller, ANY_DEPTH).ok());
      ASSERT_TRUE(speller.done());
      EXPECT_EQ(speller.text, to_json_text(read_json(text).value()));
    }
  }
}

}  // namespace
}  // namespace zelto
