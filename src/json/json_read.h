// The program's reading rules for JSON text, which every reader of it
// (json_events.h walks a text by them) keeps.
//
// The rules: exactly one RFC 8259 JSON text; white space (space, tab, LF,
// CR) may stand before and after the value and nothing else may; no
// comments, trailing commas, bare words, NUL bytes anywhere, or raw control
// characters in strings; a leading byte order mark is refused; strings
// must be well-formed UTF-8, and an escape may not leave a lone surrogate;
// escapes are decoded; a number is an unsigned or signed 64-bit integer
// when it has no fraction or exponent and fits, else a double; a number
// too large for a double is refused, one too small becomes zero; a
// repeated member name keeps its last value; arrays and objects nest at
// most MAX_JSON_DEPTH levels, the outermost counting as one, and the
// reader neither recurses into nor builds anything deeper.
#pragma once

#include <cstddef>

namespace zelto {

inline constexpr std::size_t MAX_JSON_DEPTH = 127;

}  // namespace zelto
