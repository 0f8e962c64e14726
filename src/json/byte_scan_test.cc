#include "json/byte_scan.h"

#include <string>

#include <gtest/gtest.h>

namespace zelto {
namespace {

// Every special byte at every place of texts shorter and longer than a
// word, against the plain byte-by-byte answer.
TEST(NextSpecialByte, FindsTheFirstSpecialByteWhereverItStands) {
  const char specials[] = {'\0', '\x01', '\x1f', '"', '\\', '\x80', '\xff'};
  for (const bool stop_at_non_ascii : {false, true}) {
    for (std::size_t size = 0; size <= 40; ++size) {
      for (std::size_t at = 0; at <= size; ++at) {
        for (const char special : specials) {
          std::string text(size, 'a');
          // Bytes that must never stop the scan, the neighbours of the
          // special ones among them; the special byte is the only one.
          for (std::size_t i = 0; i < size; ++i) {
            text[i] = "! #[]~\x7f "[i % 8];
          }
          if (at < size) text[at] = special;
          std::size_t expected = size;
          for (std::size_t i = 0; i < size; ++i) {
            const auto byte = static_cast<unsigned char>(text[i]);
            if (byte < 0x20 || byte == '"' || byte == '\\' ||
                (stop_at_non_ascii && byte >= 0x80)) {
              expected = i;
              break;
            }
          }
          for (std::size_t from = 0; from <= std::min(at, size); from += 3) {
            SCOPED_TRACE("size " + std::to_string(size) + ", special at " +
                         std::to_string(at) + ", from " + std::to_string(from) +
                         ", byte " +
                         std::to_string(static_cast<unsigned char>(special)));
            EXPECT_EQ(next_special_byte(text, from, stop_at_non_ascii),
                      expected);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace zelto
