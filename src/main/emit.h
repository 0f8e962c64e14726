// The one writer of output lines: replies of the command loop and events of
// the listener threads.
#pragma once

#include <string>
#include <string_view>

#include "json/json_value.h"

namespace zelto {

// Writes `message` (an object) as one compact JSON line with "\n" to
// standard output, under the process-wide output lock, so lines never
// interleave. Failures to write are ignored. Takes ownership of the
// message. Any thread.
void emit(Json message);

// Writes `line`, the compact text of one JSON object, and "\n" as emit()
// does. Takes ownership of the text. Any thread.
void emit_line(std::string line);

// The line that emit() writes for `message`: its compact text and "\n", in
// a buffer sized for both before the first byte is written. The caller
// owns it. Pure; any thread.
std::string message_line(const Json& message);

// Ends the process with `status` without running static destructors
// (listener threads may still be running), after any line being written
// is out; no line starts after it. Any thread.
[[noreturn]] void exit_process(int status);

// Writes all of `bytes` to `fd`, repeating interrupted and partial writes;
// gives up silently on any other failure. Any thread; the caller provides
// whatever locking the descriptor needs.
void write_fully(int fd, std::string_view bytes);

}  // namespace zelto
