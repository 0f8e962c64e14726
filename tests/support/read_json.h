// A whole JSON text read into one value by the program's reading rules
// (json/json_read.h). The program itself never holds a whole text as a
// value: its readers take what they need as the text is walked. Tests,
// fuzz targets and benchmarks only.
#pragma once

#include <string_view>

#include "common/result.h"
#include "json/json_value.h"

namespace zelto {

// Parses `text` by the reading rules. On success the caller owns the
// value; on failure the message says why. Pure; any thread.
Result<Json> read_json(std::string_view text);

}  // namespace zelto
