// Finding the next byte that a JSON string's reader or writer must look at,
// eight bytes at a time: long strings (tokens of a megabyte) are mostly
// plain ASCII, which a byte-by-byte loop walks at a fraction of the speed.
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

// Non-zero when some byte of `word` is zero.
constexpr std::uint64_t any_zero(std::uint64_t word) {
  return (word - ONES) & ~word & HIGHS;
}

// Non-zero when some byte of `word` is a control character, '"' or '\'.
constexpr std::uint64_t any_special(std::uint64_t word) {
  return ((word - 0x20 * ONES) & ~word & HIGHS) |
         any_zero(word ^ ('"' * ONES)) | any_zero(word ^ ('\\' * ONES));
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
  const std::uint64_t non_ascii = stop_at_non_ascii ? byte_scan::HIGHS : 0;
  while (at + 8 <= text.size()) {
    const std::uint64_t word = byte_scan::load(text.data() + at);
    if (byte_scan::any_special(word) | (word & non_ascii)) break;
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
