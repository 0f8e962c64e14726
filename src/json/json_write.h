// Writing values as compact JSON text, the one spelling of every output.
//
// No white space anywhere; object members in the map's order (ascending
// byte order of names); integers in decimal; a double in the shortest
// decimal form that reads back as the same double, always spelled as a
// float (a fraction or an exponent: 1.0, never 1); strings in double quotes
// with only these escapes: \" \\ \b \t \n \f \r and \u00xx (lower-case hex)
// for the other characters U+0000..U+001F. Everything else, "/" and U+007F
// and all non-ASCII characters included, is written as raw UTF-8.
//
// A double is laid out as std::to_chars(double) lays it out, fixed or
// scientific notation, whichever is shorter, fixed on a tie, with ".0"
// added to an integer: 100.0, 0.001, 1.5, -0.0, 1e-07, 1e+21, and an
// integer of more than 17 digits with its exact digits,
// 123456789012345683968.0. NaN and the infinities, which no JSON text
// holds and the reader never makes, are written null; so are binary
// values, which nothing here makes.
//
// The writer finds that shortest form itself (json_write.cc), with printf's
// "%.*e" and strtod, rather than with std::to_chars(double): Apple's libc++
// offers the floating-point std::to_chars only from macOS 13.4 on, and the
// program ships for macOS 11 and later.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "json/json_value.h"

namespace zelto {

// Appends the compact text of `value` to `out`. Pure; any thread.
void write_json(const Json& value, std::string& out);

// The most that write_json appends for `value` when none of its strings
// needs an escape: the exact length but for numbers, each counted at the
// longest a number's text can be. Reserving it before writing lets a line
// of a megabyte be written without growing its buffer, that is without
// copying it over and over. Pure; any thread.
std::size_t compact_length_without_escapes(const Json& value);

// Appends `text` as a JSON string, quotes included, to `out`. The bytes
// are copied as they are: `text` is expected to be UTF-8.
void write_json_string(std::string_view text, std::string& out);

}  // namespace zelto
