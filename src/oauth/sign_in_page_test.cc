#include "oauth/sign_in_page.h"

#include <gtest/gtest.h>

#include "support/served_page_text.h"

namespace zelto {
namespace {

const std::string STATE = "0123456789ABCDEF-0123456789abcdef-012";

TEST(FirebaseConfigText, WritesMembersInDeclarationOrder) {
  EXPECT_EQ(
      firebase_config_text({}),
      R"({"apiKey":"","authDomain":"","projectId":"","storageBucket":"","messagingSenderId":"","appId":""})");
  EXPECT_EQ(firebase_config_text({}).size(), 97u);
  const FirebaseClientConfig config{"x\"y\\z", "a\nb\tc\x01", "\x7f/<\xc3\xa9",
                                    "d",       "e",           "f"};
  EXPECT_EQ(firebase_config_text(config),
            "{\"apiKey\":\"x\\\"y\\\\z\",\"authDomain\":\"a\\nb\\tc\\u0001\","
            "\"projectId\":\"\x7f/<\xc3\xa9\",\"storageBucket\":\"d\","
            "\"messagingSenderId\":\"e\",\"appId\":\"f\"}");
}

TEST(RenderSignInPage, JoinsPiecesAroundTheThreeInsertions) {
  const FirebaseClientConfig config{"key", "example.invalid", "demo", "b", "1",
                                    "app"};
  const std::string page =
      served_page_text(*render_sign_in_page("google", STATE, config));
  const std::string expected =
      std::string(SIGN_IN_PAGE_TEMPLATE[0]) + "\"google\"" +
      std::string(SIGN_IN_PAGE_TEMPLATE[1]) + "\"" + STATE + "\"" +
      std::string(SIGN_IN_PAGE_TEMPLATE[2]) + firebase_config_text(config) +
      std::string(SIGN_IN_PAGE_TEMPLATE[3]);
  EXPECT_EQ(page, expected);
  EXPECT_EQ(SIGN_IN_PAGE_TEMPLATE[1], "; const state=");
  EXPECT_EQ(SIGN_IN_PAGE_TEMPLATE[2], "; const config=");
  const std::string statement =
      "\nconst providerName=\"google\"; const state=\"" + STATE +
      "\"; const config=" + firebase_config_text(config) + ";\n";
  EXPECT_NE(page.find(statement), std::string::npos);
  EXPECT_EQ(served_page_text(*render_sign_in_page("google", STATE, config)),
            page);
}

TEST(SignInPageTemplate, HasTheFixedFrame) {
  const std::string_view head = SIGN_IN_PAGE_TEMPLATE[0];
  const std::string_view tail = SIGN_IN_PAGE_TEMPLATE[3];
  EXPECT_EQ(head.rfind("<!doctype html>\n<html lang=\"en\">", 0), 0u);
  EXPECT_TRUE(head.ends_with("\nconst providerName="));
  // The module's code begins by fixing the SDK's defaults, before anything
  // can call getAuth, so that the SDK never falls back to reading them from a
  // cookie that a page on another localhost port may have set.
  const std::string_view script_start =
      "\n<script type=\"module\">\n"
      "import { initializeApp } from "
      "\"https://www.gstatic.com/firebasejs/12.1.0/firebase-app.js\";\n"
      "import { getAuth, GoogleAuthProvider, inMemoryPersistence, "
      "setPersistence, signInWithPopup } from "
      "\"https://www.gstatic.com/firebasejs/12.1.0/firebase-auth.js\";\n"
      R"(globalThis.__FIREBASE_DEFAULTS__ ??= {};)"
      "\nconst providerName=";
  EXPECT_TRUE(head.ends_with(script_start));
  EXPECT_EQ(tail.rfind(";\n", 0), 0u);
  EXPECT_TRUE(tail.ends_with("</script></body></html>"));
  for (const std::string_view piece : SIGN_IN_PAGE_TEMPLATE) {
    EXPECT_EQ(piece.find('\r'), std::string_view::npos);
    EXPECT_EQ(piece.find('\t'), std::string_view::npos);
  }
  // The one character outside ASCII is the ellipsis of "Signing in…".
  std::string all;
  for (const std::string_view piece : SIGN_IN_PAGE_TEMPLATE) all += piece;
  std::size_t non_ascii = 0;
  for (unsigned char c : all) non_ascii += c >= 0x80;
  EXPECT_EQ(non_ascii, 3u);
  EXPECT_NE(all.find("\"Signing in\xe2\x80\xa6\""), std::string::npos);
  EXPECT_EQ(all.find("__FIREBASE_DEFAULTS__"),
            all.rfind("__FIREBASE_DEFAULTS__"));
  const char* required[] = {
      R"(<meta name="referrer" content="no-referrer">)",
      "<title>Sign in to Zelto Desktop</title>",
      R"(<img class="logo" src="/zelto-logo.png" alt="Zelto">)",
      "<h1>Continue to Zelto Desktop</h1>",
      R"(<p>Sign in securely in your browser. Your password is never shared with the desktop app.</p>)",
      R"(<button id="continue" aria-label="Continue with Google" aria-disabled="true"></button>)",
      R"(<div id="error" class="error" role="alert" hidden></div>)",
      R"(from "https://www.gstatic.com/firebasejs/12.1.0/firebase-app.js";)",
      R"(from "https://www.gstatic.com/firebasejs/12.1.0/firebase-auth.js";)",
      R"("Continue with Google")",
      R"("The provider did not return a credential.")",
      R"("Zelto Desktop rejected the sign-in response.")",
      R"("Sign-in failed.")",
      R"("auth/popup-closed-by-user")",
      R"("auth/cancelled-popup-request")",
      R"(prompt: "select_account")",
      R"(fetch("/callback")",
  };
  for (const char* text : required) {
    SCOPED_TRACE(text);
    EXPECT_NE(all.find(text), std::string::npos);
  }
}

// A click may open a popup only while its user activation lasts, which in
// WebKit ends at the first network fetch. So the set-up runs when the module
// does, the button takes clicks only once it has settled, and a click's
// handler reaches signInWithPopup with nothing awaited on the way.
TEST(SignInPageTemplate, ClickReachesThePopupBeforeAnythingWaits) {
  const std::string_view tail = SIGN_IN_PAGE_TEMPLATE[3];
  const std::size_t handler = tail.find("const signIn = async () => {");
  const std::size_t popup = tail.find("await signInWithPopup(auth, provider)");
  const std::size_t listens =
      tail.find("button.addEventListener(\"click\", signIn);");
  const std::size_t set_up = tail.find(
      "  const auth = getAuth(initializeApp(config));\n"
      "  await setPersistence(auth, inMemoryPersistence);\n");
  const std::size_t settled = tail.find("})().then(ready, ");
  ASSERT_NE(handler, std::string_view::npos);
  ASSERT_NE(popup, std::string_view::npos);
  ASSERT_NE(listens, std::string_view::npos);
  ASSERT_NE(set_up, std::string_view::npos);
  ASSERT_NE(settled, std::string_view::npos);
  EXPECT_LT(set_up, settled);
  // The set-up loads the SDK's helper frame too, before the button is ready.
  const std::size_t frame =
      tail.find("await auth._popupRedirectResolver?._initialize?.(auth);");
  EXPECT_LT(set_up, frame);
  EXPECT_LT(frame, settled);
  EXPECT_LT(handler, popup);
  EXPECT_EQ(tail.substr(handler, popup - handler).find("await "),
            std::string_view::npos);
  // The one listener is added by ready(), which only the settled set-up calls.
  EXPECT_EQ(tail.find("addEventListener"), tail.rfind("addEventListener"));
  EXPECT_EQ(tail.find("ready()"), tail.rfind("ready()"));
  EXPECT_EQ(tail.find("setPersistence", set_up + 60), std::string_view::npos);
}

}  // namespace
}  // namespace zelto
