#include "bench_inputs.h"

#include <string_view>

namespace zelto::bench {

std::string start_command_line() {
  return std::string(
             R"({"id":7,"command":"start_desktop_oauth","args":{"provider":"google","state":")") +
         STATE +
         R"(","firebaseConfig":{"apiKey":"AIzaSyD-example-key-0123456789abcdefghi",)"
         R"("authDomain":"example.firebaseapp.com","projectId":"example",)"
         R"("storageBucket":"example.appspot.com","messagingSenderId":"1234567890",)"
         R"("appId":"1:1234567890:web:abcdef0123456789"}}})";
}

std::string credential_json(std::size_t size) {
  constexpr std::string_view HEAD = R"({"idToken":")";
  constexpr std::string_view TAIL =
      R"(","accessToken":"ya29.a0AfH6SMBexample","providerId":"google.com",)"
      R"("signInMethod":"google.com","pendingToken":null})";
  const std::size_t fixed = HEAD.size() + TAIL.size();
  std::string text(HEAD);
  // A JWT is base64url text in three dot-separated parts.
  constexpr std::string_view TOKEN_CHARS =
      "eyJhbGciOiJSUzI1NiIsImtpZCI6IjEyMyJ9-_abcdefghijklmnopqrstuvwxyz0123.";
  const std::size_t token = size > fixed ? size - fixed : 1;
  for (std::size_t i = 0; i < token; ++i) {
    text.push_back(TOKEN_CHARS[i % TOKEN_CHARS.size()]);
  }
  text += TAIL;
  return text;
}

std::string callback_body(std::size_t size) {
  const std::string head = std::string(R"({"provider":"google","state":")") +
                           STATE + R"(","credential":)";
  const std::size_t fixed = head.size() + 1;
  std::string body = head + credential_json(size > fixed ? size - fixed : 1);
  body.push_back('}');
  return body;
}

std::string mixed_utf8(std::size_t size) {
  // 25 characters in 33 bytes.
  constexpr std::string_view PIECE =
      "sign in \xC3\xA9 zelto \xE2\x9C\x93 desk \xE2\x82\xAC\xF0\x9F\x94\x91";
  std::string text;
  text.reserve(size + PIECE.size());
  while (text.size() + PIECE.size() <= size) text += PIECE;
  text.append(size - text.size(), 'a');
  return text;
}

}  // namespace zelto::bench
