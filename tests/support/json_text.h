// A value's compact JSON text in a string of its own, for the tests that
// compare texts. The program writes into the buffer of the line it builds
// (json/json_write.h). Test code only.
#pragma once

#include <string>

#include "json/json_value.h"

namespace zelto {

// The compact text of `value`, as write_json spells it; the caller owns
// it. Pure; any thread.
std::string to_json_text(const Json& value);

}  // namespace zelto
