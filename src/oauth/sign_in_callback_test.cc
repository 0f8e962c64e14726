#include "oauth/sign_in_callback.h"

#include <gtest/gtest.h>

namespace zelto {
namespace {

TEST(SignedInPage, IsTheFixedConfirmationPage) {
  EXPECT_EQ(SIGNED_IN_PAGE.size(), 580u);
  EXPECT_EQ(SIGNED_IN_PAGE.rfind("<!doctype html><html><head>", 0), 0u);
  EXPECT_TRUE(SIGNED_IN_PAGE.ends_with("</main></body></html>"));
  EXPECT_EQ(SIGNED_IN_PAGE.find('\n'), std::string_view::npos);
  EXPECT_NE(SIGNED_IN_PAGE.find("<div class=\"check\">\xe2\x9c\x93</div>"),
            std::string_view::npos);
  EXPECT_NE(SIGNED_IN_PAGE.find("<h1>You're signed in</h1>"),
            std::string_view::npos);
  EXPECT_EQ(INVALID_CALLBACK.size(), 25u);
}

}  // namespace
}  // namespace zelto
