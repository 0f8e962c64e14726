#include "json/utf8.h"

#include <bit>
#include <cstdint>

#include "json/byte_scan.h"

namespace zelto {

namespace {

// Bytes of ASCII passed over in one step: four words, whose one test is an
// OR of them.
constexpr std::size_t ASCII_STEP = 32;

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// RFC 3629, section 4: the lead byte fixes the length of the sequence and
// the range of its second byte; that range is what shuts out overlong
// forms (0xE0, 0xF0), surrogates (0xED) and code points above U+10FFFF
// (0xF4). 0xC0, 0xC1 and 0xF5..0xFF never occur.
// Inlined into the loop below; utf8_sequence_length is its outside face.
inline std::size_t sequence_length(std::string_view bytes, std::size_t at) {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char second_min = 0x80;
  unsigned char second_max = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_min = 0xA0;
    if (lead == 0xED) second_max = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_min = 0x90;
    if (lead == 0xF4) second_max = 0x8F;
  } else {
    return 0;
  }
  if (bytes.size() - at < length) return 0;
  const auto second = static_cast<unsigned char>(bytes[at + 1]);
  if (second < second_min || second > second_max) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (!is_continuation(static_cast<unsigned char>(bytes[at + k]))) return 0;
  }
  return length;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at) {
  return sequence_length(bytes, at);
}

bool is_valid_utf8(std::string_view bytes) {
  using byte_scan::load;
  const std::size_t size = bytes.size();
  const char* const data = bytes.data();
  std::size_t i = 0;
  while (i < size) {
    // ASCII, the bulk of what arrives, is passed over eight bytes at a
    // time, up to the first byte with its high bit set; and once a whole
    // word of it has come, thirty-two bytes a step, so that a long run
    // goes faster while text with a non-ASCII character every few bytes
    // pays for no step that fails.
    if (size - i >= 8) {
      const std::uint64_t high = load(data + i) & byte_scan::HIGHS;
      if (high == 0) {
        i += 8;
        while (size - i >= ASCII_STEP &&
               ((load(data + i) | load(data + i + 8) | load(data + i + 16) |
                 load(data + i + 24)) &
                byte_scan::HIGHS) == 0) {
          i += ASCII_STEP;
        }
        continue;
      }
      if constexpr (std::endian::native == std::endian::little) {
        i += static_cast<std::size_t>(std::countr_zero(high)) / 8;
      }
    }
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = sequence_length(bytes, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace zelto
