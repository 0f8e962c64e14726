/*
 * Checks is_valid_utf8 from three sides. A table pins the first and last code points of the ranges
 * and the malformed forms next to them; a separately written decoder must agree on all texts of up
 * to three bytes and on selected four-byte ones; and sequences are then moved through runs of
 * ASCII. The first two work almost wholly on texts under eight bytes, which are judged byte by
 * byte, so the last is what covers the word and 32-byte steps.
 */
#include "json/utf8.h"

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace zelto {
namespace {

struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
};

// Valid and invalid rows meet at the limits of the second byte: E0 A0 against E0 9F, ED 9F against
// ED A0, F4 8F against F4 90. The "nul byte" row passes its length, since a plain literal would
// end at the NUL and test only "a". In "too many continuations" C3 A9 is complete, and the extra
// A9 is refused as a lead byte.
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

// A second opinion, written another way: decode each scalar by its bit
// pattern, then refuse what the decoded code point rules out.
bool decodes_cleanly(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
      length = 1;
      code = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      // The pattern alone lets C0 and C1 through here, and F5 to F7 below; the checks on the
      // decoded code point refuse them.
      length = 2;
      code = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      code = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      code = lead & 0x07u;
    } else {
      // 80 to BF, a continuation with no lead before it, or F8 to FF.
      return false;
    }
    // Must come before the loop, which reads bytes[i + k] up to the full length.
    if (bytes.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto byte = static_cast<unsigned char>(bytes[i + k]);
      if ((byte & 0xC0) != 0x80) return false;
      // Each continuation adds six bits: E2 9C 93 goes from 2 to 0x9C to 0x2713.
      code = (code << 6) | (byte & 0x3Fu);
    }
    // Indexed by length; entry 0 is a filler, as length is at least 1 here. A code below its entry
    // would fit a shorter sequence: C1 BF decodes to 0x7F, under 0x80, and E0 9F BF to 0x7FF,
    // under 0x800.
    const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length]) return false;
    if (code >= 0xD800 && code <= 0xDFFF) return false;
    if (code > 0x10FFFF) return false;
    i += length;
  }
  return true;
}

TEST(IsValidUtf8, AgreesWithDecodingOnShortSequences) {
  // Every sequence of one to three bytes, and four-byte sequences with
  // every lead and second byte and the boundary values after them.
  char bytes[4];
  // Reads the shared buffer by reference, so it judges whatever the loops last stored in the first
  // `length` bytes. It returns false at a disagreement so that the loops stop at the first one
  // instead of reporting thousands.
  const auto agrees = [&bytes](std::size_t length) {
    const std::string_view text(bytes, length);
    if (is_valid_utf8(text) == decodes_cleanly(text)) return true;
    std::string hex;
    for (const char byte : text) {
      // The cast makes 0xC3 print as 195; as a signed char it would print as -61.
      hex += ' ' + std::to_string(static_cast<unsigned char>(byte));
    }
    ADD_FAILURE() << "bytes" << hex << ": is_valid_utf8 says "
                  << is_valid_utf8(text);
    return false;
  };
  for (int a = 0; a < 256; ++a) {
    bytes[0] = static_cast<char>(a);
    if (!agrees(1)) return;
    for (int b = 0; b < 256; ++b) {
      bytes[1] = static_cast<char>(b);
      if (!agrees(2)) return;
      for (int c = 0; c < 256; ++c) {
        bytes[2] = static_cast<char>(c);
        if (!agrees(3)) return;
      }
      // 0x80 and 0xBF are the ends of the continuation range, and 0x7F and 0xC0 lie just outside
      // it. Sixteen pairs per lead and second byte give about a million texts, where trying all
      // four bytes would take over four billion.
      for (const int c : {0x7F, 0x80, 0xBF, 0xC0}) {
        bytes[2] = static_cast<char>(c);
        for (const int d : {0x7F, 0x80, 0xBF, 0xC0}) {
          bytes[3] = static_cast<char>(d);
          if (!agrees(4)) return;
        }
      }
    }
  }
}

// ASCII is passed over a step of four words, then a word, at a time: a
// sequence, good or bad, is still found at every offset from a step's or a
// word's start and across its end, and ASCII of any length is valid.
TEST(IsValidUtf8, FindsSequencesAtEveryOffsetInRunsOfAscii) {
  struct Piece {
    std::string bytes;
    bool valid;
  };
  // The cut-off E2 9C fails in two ways: at the end of the text for lack of a byte, and before a
  // 'b' because that is no continuation.
  const Piece pieces[] = {{"\xC3\xA9", true},      {"\xF0\x9F\x94\x91", true},
                          {"\xE2\x9C\x93", true},  {"\xFF", false},
                          {"\x80", false},         {"\xE2\x9C", false},
                          {"\xED\xA0\x80", false}, {"\xF4\x90\x80\x80", false}};
  for (const Piece& piece : pieces) {
    // In plain ASCII the validator stands at 8 after its first word, then at 40 and 72 after full
    // steps, so 0 to 70 puts a piece on both sides of 8 and 40 and lets the longer ones cross 72.
    // With 39 before and 40 after, the step from 8 fails on the byte at 39, single words carry on
    // to 32, and the word there leads to the lead byte.
    for (std::size_t before = 0; before <= 70; ++before) {
      // What follows decides how much is left to load: with 0 the piece ends the text, while 40
      // leaves room for a full step after it.
      for (std::size_t after :
           {std::size_t{0}, std::size_t{3}, std::size_t{9}, std::size_t{40}}) {
        const std::string text =
            std::string(before, 'a') + piece.bytes + std::string(after, 'b');
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_EQ(is_valid_utf8(text), piece.valid);
      }
    }
  }
  // Covers every way a run can end: 79 is passed as 8, 32 and 32 bytes and then seven single ones,
  // 80 as the same steps and one more word.
  for (std::size_t size = 0; size <= 80; ++size) {
    SCOPED_TRACE(size);
    EXPECT_TRUE(is_valid_utf8(std::string(size, 'a')));
  }
}

}  // namespace
}  // namespace zelto
