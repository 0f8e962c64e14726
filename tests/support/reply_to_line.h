// One input line through the command loop's two steps, for tests, fuzz
// targets and benchmarks: the program's loop calls the same two routines
// itself, releasing the line between them. Test code only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "main/command_loop.h"

namespace zelto {

// The reply to one input line (its line end already removed), or nullopt
// when the line is not exactly one JSON text and gets no reply:
// read_request, then reply_to_request. A failure is the starter's
// StopProcess, with no reply. Main thread, or any one thread of a test.
Result<std::optional<std::string>> reply_to_line(
    std::string_view line, const StartSession& start_session);

}  // namespace zelto
