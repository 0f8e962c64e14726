// Finding the next byte that a JSON string's reader or writer must look at,
// thirty-two bytes a step, eight to a word: long strings (tokens of a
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

// Words looked at in one step of the scan: four words' tests are
// independent of each other and run side by side, and one branch serves
// all four.
inline constexpr std::size_t STEP = 4 * sizeof(std::uint64_t);

// The high bit of each byte of `word` whose low seven bits are neither a
// control character, '"' nor '\'. Each byte's seven bits plus at most 0x7F
// stay below 0x100, so no sum carries into the next byte and each byte's
// answer is exact.
constexpr std::uint64_t plain_low_bits(std::uint64_t word) {
  const std::uint64_t low = word & LOWS;
  return (low + (0x80 - 0x20) * ONES) & ((low ^ ('"' * ONES)) + LOWS) &
         ((low ^ ('\\' * ONES)) + LOWS) & HIGHS;
}

// The high bit of each byte of `word` that is a control character, '"' or
// '\' (and, when `non_ascii` is HIGHS, any byte from 0x80 up; else 0).
constexpr std::uint64_t special_bytes(std::uint64_t word,
                                      std::uint64_t non_ascii) {
  // A byte from 0x80 up is plain to the writer whatever its low bits.
  return (~plain_low_bits(word) & ~word & HIGHS) | (word & non_ascii);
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
  const std::uint64_t non_ascii = stop_at_non_ascii ? byte_scan::HIGHS : 0;
  const char* const bytes = text.data();
  while (at + byte_scan::STEP <= text.size() &&
         (special_bytes(load(bytes + at), non_ascii) |
          special_bytes(load(bytes + at + 8), non_ascii) |
          special_bytes(load(bytes + at + 16), non_ascii) |
          special_bytes(load(bytes + at + 24), non_ascii)) == 0) {
    at += byte_scan::STEP;
  }
  while (at + 8 <= text.size() &&
         special_bytes(load(bytes + at), non_ascii) == 0) {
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
