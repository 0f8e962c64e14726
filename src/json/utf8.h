// UTF-8 validation of raw bytes from outside the process.
#pragma once

#include <cstddef>
#include <string_view>

namespace zelto {

// True when `bytes` is well-formed UTF-8 as RFC 3629 defines it: no
// overlong forms, no surrogates (U+D800..U+DFFF), nothing above U+10FFFF,
// no truncated sequence at the end. The empty text is valid.
// Pure; any thread.
bool is_valid_utf8(std::string_view bytes);

// The length (1 to 4) of the well-formed UTF-8 sequence that begins at
// `bytes[at]`, or 0 when none does there (as is_valid_utf8 judges it).
// `at` must be less than the size. Pure; any thread.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at);

}  // namespace zelto
