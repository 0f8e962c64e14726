// The command loop: one JSON command per input line, one reply per command.
#pragma once

#include <optional>
#include <string_view>

#include "common/result.h"
#include "json/json_value.h"

namespace zelto {

inline constexpr std::string_view UNKNOWN_COMMAND = "Unknown native command";

// The reply to a request as read_request (main/request_reader.h) gives
// it; consumes the request. A "start_desktop_oauth" request that passes its
// argument checks starts a session whose event goes through emit. A
// failure means that the process must end: a session's thread could not be
// started. Main thread.
Result<Json> reply_to_request(Json request);

// The reply to one input line (its line end already removed), or nullopt
// when the line is not exactly one JSON text and gets no reply:
// read_request, then reply_to_request. Main thread.
Result<std::optional<Json>> reply_to_line(std::string_view line);

// Reads standard input line by line and emits a reply to every line that
// parses, each before the next line is read. Returns at end of input, when
// a read fails, or at a line that is not valid UTF-8; returns a failure,
// with no reply written for its line, when the process must end. Main
// thread.
Result<Done> run_command_loop(int input_fd);

}  // namespace zelto
