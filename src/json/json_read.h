// Reading JSON text into values, under the program's reading rules.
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
#include <string_view>

#include "common/result.h"
#include "json/json_value.h"

namespace zelto {

inline constexpr std::size_t MAX_JSON_DEPTH = 127;

// Parses `text` by the rules above. On success the caller owns the value;
// on failure the message says why (the text is for tests, never shown to
// a peer). Pure; any thread.
Result<Json> read_json(std::string_view text);

}  // namespace zelto
