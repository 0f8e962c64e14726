/*
 * Runs the two argument decoders over tables of JSON texts, each parsed afresh and named in the
 * failure trace. Accepted forms are compared by value, refused ones by their exact message, since
 * that message is what a reply carries as its error text.
 */
#include "main/arguments.h"

#include <gtest/gtest.h>

namespace zelto {
namespace {

TEST(StringArgument, ReturnsTextOrNamesTheMissingMember) {
  struct Case {
    const char* args;
    Result<std::string> expected;
  };
  // A number or null is not converted to text, "Provider" differs from "provider" by case, and the
  // last three texts are not objects at all, so no member lookup may take place on them.
  const Case cases[] = {
      {R"({"provider":"google"})", std::string("google")},
      {R"({"provider":""})", std::string()},
      {R"({"provider":1})", Failure{"Missing argument: provider"}},
      {R"({"provider":null})", Failure{"Missing argument: provider"}},
      {R"({"Provider":"google"})", Failure{"Missing argument: provider"}},
      {R"({})", Failure{"Missing argument: provider"}},
      {R"(null)", Failure{"Missing argument: provider"}},
      {R"(["provider"])", Failure{"Missing argument: provider"}},
      {R"("provider")", Failure{"Missing argument: provider"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Result<std::string> got = string(Json::parse(c.args), "provider");
    // Asserted before the branch, so that value() or error() below is read from two results on the
    // same side.
    ASSERT_EQ(got.ok(), c.expected.ok());
    if (got.ok()) {
      EXPECT_EQ(got.value(), c.expected.value());
    } else {
      EXPECT_EQ(got.error(), c.expected.error());
    }
  }
}

TEST(FirebaseConfig, DecodesObjectAndArrayForms) {
  // The second text reverses the members and adds one that is not a string; the third has
  // positions only. All three must give the same a to f.
  const char* accepted[] = {
      R"({"apiKey":"a","authDomain":"b","projectId":"c","storageBucket":"d","messagingSenderId":"e","appId":"f"})",
      R"({"appId":"f","messagingSenderId":"e","storageBucket":"d","projectId":"c","authDomain":"b","apiKey":"a","extra":[1]})",
      R"(["a","b","c","d","e","f"])",
  };
  for (const char* text : accepted) {
    SCOPED_TRACE(text);
    const auto config = decode_firebase_config(Json::parse(text));
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(config.value().apiKey, "a");
    EXPECT_EQ(config.value().authDomain, "b");
    EXPECT_EQ(config.value().projectId, "c");
    EXPECT_EQ(config.value().storageBucket, "d");
    EXPECT_EQ(config.value().messagingSenderId, "e");
    EXPECT_EQ(config.value().appId, "f");
  }
  // Presence and type are what the decoder tests, so six empty strings still make a configuration.
  const auto empty =
      decode_firebase_config(Json::parse(R"(["","","","","",""])"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value().appId, "");
}

TEST(FirebaseConfig, RefusesEverythingElseWithOneMessage) {
  // The longer objects each break one thing: appId absent, apiKey a number, apiKey null, apiKey in
  // the wrong case. The arrays have five, seven, six with a number last, and no elements.
  const char* refused[] = {
      "null",
      "true",
      "1",
      R"("config")",
      "{}",
      R"({"apiKey":"a","authDomain":"b","projectId":"c","storageBucket":"d","messagingSenderId":"e"})",
      R"({"apiKey":1,"authDomain":"b","projectId":"c","storageBucket":"d","messagingSenderId":"e","appId":"f"})",
      R"({"apiKey":null,"authDomain":"b","projectId":"c","storageBucket":"d","messagingSenderId":"e","appId":"f"})",
      R"({"APIKEY":"a","authDomain":"b","projectId":"c","storageBucket":"d","messagingSenderId":"e","appId":"f"})",
      R"(["a","b","c","d","e"])",
      R"(["a","b","c","d","e","f","g"])",
      R"(["a","b","c","d","e",6])",
      "[]",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    const auto config = decode_firebase_config(Json::parse(text));
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error(), "Invalid Firebase configuration");
  }
}

}  // namespace
}  // namespace zelto
