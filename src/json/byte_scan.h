// Finding the next byte that a JSON string's reader or writer must look at,
// sixteen bytes a step, eight to a word: long strings (tokens of a
// megabyte) are mostly plain ASCII, which a byte-by-byte loop walks at a
// fraction of the speed.
// Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace zelto {
namespace byte_scan {

inline constexpr std::uint64_t ONES = 0x0101010101010101u;
inline constexpr std::uint64_t HIGHS = 0x8080808080808080u;
inline constexpr std::uint64_t LOWS = 0x7F7F7F7F7F7F7F7Fu;

// The high bits of the bytes of `word` whose low seven bits are neither a
// control character, '"' nor '\' (the other bits are noise). Each byte's
// seven bits plus at most 0x7F stay below 0x100, so no sum carries into the
// next byte and each byte's answer is exact.
constexpr std::uint64_t plain_low_bits(std::uint64_t word) {
  const std::uint64_t low = word & LOWS;
  return (low + (0x80 - 0x20) * ONES) & ((low ^ ('"' * ONES)) + LOWS) &
         ((low ^ ('\\' * ONES)) + LOWS);
}

// The high bit of each byte of `word` that is a control character, '"' or
// '\', and, when `stop_at_non_ascii`, of each byte from 0x80 up; a byte
// from 0x80 up is plain to the writer whatever its low bits.
constexpr std::uint64_t special_bytes(std::uint64_t word,
                                      bool stop_at_non_ascii) {
  const std::uint64_t plain = plain_low_bits(word);
  return stop_at_non_ascii ? (~plain | word) & HIGHS : ~(plain | word) & HIGHS;
}

inline std::uint64_t load(const char* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

}  // namespace byte_scan

// The position of the first byte at or after `at` that is a control
// character, '"' or '\' (and, when `stop_at_non_ascii`, any byte from
// 0x80 up); text.size() when there is none.
inline std::size_t next_special_byte(std::string_view text, std::size_t at,
                                     bool stop_at_non_ascii) {
  using byte_scan::load;
  using byte_scan::special_bytes;
  const char* const bytes = text.data();
  // Two words a step: their tests run side by side and share one branch;
  // more would not fit the registers and run slower.
  while (at + 16 <= text.size() &&
         (special_bytes(load(bytes + at), stop_at_non_ascii) |
          special_bytes(load(bytes + at + 8), stop_at_non_ascii)) == 0) {
    at += 16;
  }
  while (at + 8 <= text.size() &&
         special_bytes(load(bytes + at), stop_at_non_ascii) == 0) {
    at += 8;
  }
  for (; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x20 || byte == '"' || byte == '\\' ||
        (stop_at_non_ascii && byte >= 0x80)) {
      break;
    }
  }
  return at;
}

}  // namespace zelto
