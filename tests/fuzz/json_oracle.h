// A second reader of JSON text for the fuzz targets to judge the program's
// own against. It is written from RFC 8259 and RFC 3629 alone, shares no
// code with src/json and does not use nlohmann's parser: a fault that both
// readers shared would go unseen.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json_value.h"

namespace zelto::fuzz {

// The deepest nesting that the channel's rules admit, the outermost array
// or object counting as one. Stated here and not taken from the reader,
// so that a change to the reader's own limit shows.
inline constexpr std::size_t DEEPEST_NESTING = 127;

// What the oracle made of a text. Owned by the caller.
struct OracleReading {
  // Exactly one JSON text with optional white space around it; strings of
  // well-formed UTF-8 without raw control characters and without lone
  // surrogate escapes; no number too large for a double. Depth is not
  // held to any limit here.
  bool valid = false;
  // The deepest nesting of arrays and objects, the outermost counting as
  // one (0 for a scalar). Counted up to the first error when not valid.
  std::size_t depth = 0;
  // The value, when valid. Arrays and objects deeper than the reading's
  // build depth are not built and stand as null.
  Json value;
  // When the value is an array or an object: its direct elements or
  // members in the order of the text, repeated names included (the name
  // is empty for an array's element), each with the nesting depth of its
  // own value (0 for a scalar).
  std::vector<std::pair<std::string, std::size_t>> children;
};

// Reads `text`, building arrays and objects down to `build_depth` levels.
// Pure; any thread. Does not recurse.
OracleReading oracle_read(std::string_view text, std::size_t build_depth);

// True when `bytes` is well-formed UTF-8 (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF, no cut sequence). Pure.
bool oracle_utf8(std::string_view bytes);

// Equality that tells number kinds apart: integers equal integers of the
// same mathematical value (signed or unsigned), floats equal floats of the
// same bits (so 0.0 and -0.0 differ), and an integer never equals a float;
// object members must stand in the same order. Recurses once per level.
bool same_value(const Json& a, const Json& b);

// The deepest nesting of arrays and objects in `value`, the outermost
// counting as one (0 for a scalar). Recurses once per level.
std::size_t value_depth(const Json& value);

}  // namespace zelto::fuzz
