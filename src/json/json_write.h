// Writing values as compact JSON text, the one spelling of every output.
//
// No white space anywhere; object members in the map's order (ascending
// byte order of names); integers in decimal; a double in the shortest
// decimal form that reads back as the same double, always spelled as a
// float (a fraction or an exponent: 1.0, never 1); strings in double quotes
// with only these escapes: \" \\ \b \t \n \f \r and \u00xx (lower-case hex)
// for the other characters U+0000..U+001F. Everything else, "/" and U+007F
// and all non-ASCII characters included, is written as raw UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "json/json_value.h"

namespace zelto {

// Appends the compact text of `value` to `out`. Pure; any thread.
void write_json(const Json& value, std::string& out);

// Appends `text` as a JSON string, quotes included, to `out`.
void write_json_string(std::string_view text, std::string& out);

// Returns the compact text of `value`.
std::string to_json_text(const Json& value);

}  // namespace zelto
