// The JSON value type of the program.
//
// nlohmann::json holds every value: objects are std::map keyed by name, so
// members stand in ascending byte order of their names and a repeated name
// keeps one entry; numbers are unsigned 64-bit, signed 64-bit or double.
// A value is owned by its holder and copies are deep.
#pragma once

#include <nlohmann/json.hpp>

namespace zelto {

using Json = nlohmann::json;

}  // namespace zelto
