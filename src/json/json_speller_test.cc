#include "json/json_speller.h"

#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include "json/json_events.h"
#include "support/json_text.h"
#include "support/read_json.h"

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

// `count` members named by `name_of(i)`, each of value i.
template <typename NameOf>
std::string object_of(std::size_t count, NameOf name_of) {
  std::string text = "{";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += '"' + name_of(i) + "\":" + std::to_string(i);
  }
  return text + '}';
}

// Objects come out as the writer writes the value read from the same text:
// in byte order of the names, a name before the longer ones it begins, the
// last of a repeated name, whether the repeats fall before, across or after
// the tidyings, and in nested objects.
TEST(JsonSpeller, SpellsValuesAsTheWriterWritesThem) {
  const std::string texts[] = {
      R"({"b":1,"a":2,"b":{"y":[1,{"x":true}],"w":null}})",
      R"([{"k":1},{"k":2,"j":{"k":3,"i":4}},{}])",
      // Names that are prefixes of one another, the empty name, a NUL and
      // bytes from 0x80 up, which sort after every ASCII byte.
      R"({"ab":1,"a":2,"":3,"a\u0000":4,"\u00e9":5,"z":6,"a":7,"":8})",
      R"({"\u00e9":1,"\u00e9\u00e9":2,"\u00e8":3,"\u007f":4,"\uffff":5})",
      R"({"q\"\\\n":"\u0001/","n":[1.50,-0,1e-400,12345678901234567890]})",
      // Repeats across the tidyings: each name comes back every 37th
      // member, and one name all the time.
      object_of(1000,
                [](std::size_t i) { return "n" + std::to_string(i % 37); }),
      object_of(300, [](std::size_t) { return std::string("same"); }),
      object_of(300, [](std::size_t i) { return std::to_string(300 - i); }),
      // Distinct names, then all of them again in the other order, in an
      // object nested in one of repeated names.
      R"({"o":1,"o":)" +
          object_of(200,
                    [](std::size_t i) {
                      return "m" + std::to_string(i < 100 ? i : 199 - i);
                    }) +
          R"(,"o":)" +
          object_of(
              150, [](std::size_t i) { return "m" + std::to_string(i % 70); }) +
          "}",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    JsonSpeller speller;
    ASSERT_TRUE(parse_json_events(text, speller, ANY_DEPTH).ok());
    ASSERT_TRUE(speller.done());
    EXPECT_EQ(speller.text, to_json_text(read_json(text).value()));
  }
}

}  // namespace
}  // namespace zelto
