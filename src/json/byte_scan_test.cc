#include "json/byte_scan.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

namespace zelto {
namespace {

// Every special byte at every place of texts shorter and longer than a
// step of the scan, against the plain byte-by-byte answer, amid bytes that
// must not stop it: the neighbours of the special ones, and bytes from
// 0x80 up whose low seven bits are special ones, which the writer passes.
TEST(NextSpecialByte, FindsTheFirstSpecialByteWhereverItStands) {
  const char specials[] = {'\0', '\x01', '\x1f', '"', '\\', '\x80', '\xff'};
  const std::string backgrounds[] = {"! #[]~\x7f ",
                                     "\xA2\xDC\x9F\xFFz\x80\xA0\xE2"};
  for (const std::string& background : backgrounds) {
    for (const bool stop_at_non_ascii : {false, true}) {
      for (std::size_t size = 0; size <= 72; ++size) {
        for (std::size_t at = 0; at <= size; ++at) {
          for (const char special : specials) {
            std::string text(size, 'a');
            for (std::size_t i = 0; i < size; ++i) {
              text[i] = background[i % background.size()];
            }
            if (at < size) text[at] = special;
            for (std::size_t from = 0; from <= std::min(at, size); from += 5) {
              std::size_t expected = size;
              for (std::size_t i = from; i < size; ++i) {
                const auto byte = static_cast<unsigned char>(text[i]);
                if (byte < 0x20 || byte == '"' || byte == '\\' ||
                    (stop_at_non_ascii && byte >= 0x80)) {
                  expected = i;
                  break;
                }
              }
              ASSERT_EQ(next_special_byte(text, from, stop_at_non_ascii),
                        expected)
                  << "size " << size << ", special at " << at << ", from "
                  << from << ", byte "
                  << static_cast<unsigned>(static_cast<unsigned char>(special))
                  << ", background " << (&background - backgrounds)
                  << ", stop at non-ASCII " << stop_at_non_ascii;
            }
          }
        }
      }
    }
  }
}

// Every byte value alone in a text of plain bytes, at each place of a
// step and past it.
TEST(NextSpecialByte, JudgesEveryByteValue) {
  for (int value = 0; value < 256; ++value) {
    const auto byte = static_cast<unsigned char>(value);
    for (const bool stop_at_non_ascii : {false, true}) {
      const bool special = byte < 0x20 || byte == '"' || byte == '\\' ||
                           (stop_at_non_ascii && byte >= 0x80);
      for (std::size_t at = 0; at < 40; ++at) {
        std::string text(48, 'q');
        text[at] = static_cast<char>(byte);
        ASSERT_EQ(next_special_byte(text, 0, stop_at_non_ascii),
                  special ? at : text.size())
            << "byte " << value << " at " << at << ", stop at non-ASCII "
            << stop_at_non_ascii;
      }
    }
  }
}

}  // namespace
}  // namespace zelto
