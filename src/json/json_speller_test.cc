#include "json/json_speller.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zelto
