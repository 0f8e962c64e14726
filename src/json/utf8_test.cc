#include "json/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace zelto {
namespace {

struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
};

TEST(IsValidUtf8, FollowsRfc3629) {
  const Utf8Case cases[] = {
      {"empty", "", true},
      {"ascii", "plain text {\"a\":1}", true},
      {"nul byte", std::string("a\0b", 3), true},
      {"U+007F", "\x7F", true},
      {"U+0080", "\xC2\x80", true},
      {"U+07FF", "\xDF\xBF", true},
      {"U+0800", "\xE0\xA0\x80", true},
      {"U+D7FF", "\xED\x9F\xBF", true},
      {"U+E000", "\xEE\x80\x80", true},
      {"U+FFFF", "\xEF\xBF\xBF", true},
      {"U+10000", "\xF0\x90\x80\x80", true},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
      {"mixed", "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80", true},
      {"byte order mark", "\xEF\xBB\xBF", true},
      {"overlong NUL", "\xC0\x80", false},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong 0xC1", "\xC1\xBF", false},
      {"overlong three bytes", "\xE0\x9F\xBF", false},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", false},
      {"surrogate U+D800", "\xED\xA0\x80", false},
      {"surrogate U+DFFF", "\xED\xBF\xBF", false},
      {"surrogate pair as two", "\xED\xA0\xBD\xED\xB8\x80", false},
      {"U+110000", "\xF4\x90\x80\x80", false},
      {"lead 0xF5", "\xF5\x80\x80\x80", false},
      {"lead 0xFF", "\xFF", false},
      {"lead 0xFE", "\xFE", false},
      {"lone 0xC0", "\xC0", false},
      {"lone continuation", "\x80", false},
      {"continuation after ascii", "a\xBF", false},
      {"two-byte truncated at end", "ok\xC3", false},
      {"three-byte truncated at end", "ok\xE2\x9C", false},
      {"four-byte truncated at end", "ok\xF0\x9F\x98", false},
      {"second byte not continuation", "\xC3\x28", false},
      {"third byte not continuation", "\xE2\x9C\x28", false},
      {"fourth byte not continuation", "\xF0\x9F\x98\x28", false},
      {"too many continuations", "\xC3\xA9\xA9", false},
  };
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
}

// A second opinion, written another way: decode by the bit patterns, then
// refuse what the decoded code point rules out.
bool decodes_as_one_scalar(const std::string& bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  std::size_t length = 0;
  std::uint32_t code = 0;
  if (lead < 0x80) {
    length = 1;
    code = lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    code = lead & 0x1Fu;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    code = lead & 0x0Fu;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    code = lead & 0x07u;
  } else {
    return false;
  }
  if (bytes.size() != length) return false;
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if ((byte & 0xC0) != 0x80) return false;
    code = (code << 6) | (byte & 0x3Fu);
  }
  const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < smallest[length]) return false;
  if (code >= 0xD800 && code <= 0xDFFF) return false;
  return code <= 0x10FFFF;
}

TEST(IsValidUtf8, AgreesWithDecodingOnShortSequences) {
  // Every sequence of one to three bytes, and four-byte sequences with
  // every lead and second byte and the boundary values after them.
  std::string bytes;
  for (int a = 0; a < 256; ++a) {
    bytes.assign(1, static_cast<char>(a));
    ASSERT_EQ(is_valid_utf8(bytes), decodes_as_one_scalar(bytes)) << a;
    for (int b = 0; b < 256; ++b) {
      bytes.assign({static_cast<char>(a), static_cast<char>(b)});
      ASSERT_EQ(is_valid_utf8(bytes), decodes_as_one_scalar(bytes)) << a << ' ' << b;
      for (int c = 0; c < 256; ++c) {
        bytes.assign(
            {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        ASSERT_EQ(is_valid_utf8(bytes), decodes_as_one_scalar(bytes))
            << a << ' ' << b << ' ' << c;
      }
      for (const int c : {0x7F, 0x80, 0xBF, 0xC0}) {
        for (const int d : {0x7F, 0x80, 0xBF, 0xC0}) {
          bytes.assign({static_cast<char>(a), static_cast<char>(b),
                        static_cast<char>(c), static_cast<char>(d)});
          ASSERT_EQ(is_valid_utf8(bytes), decodes_as_one_scalar(bytes))
              << a << ' ' << b << ' ' << c << ' ' << d;
        }
      }
    }
  }
}

}  // namespace
}  // namespace zelto
