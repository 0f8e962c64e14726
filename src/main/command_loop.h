// The command loop: one JSON command per input line, one reply per command.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "json/json_value.h"
#include "main/request_reader.h"
#include "oauth/firebase_client_config.h"
#include "oauth/sign_in.h"
#include "oauth/start_outcome.h"

namespace zelto {

inline constexpr std::string_view UNKNOWN_COMMAND = "Unknown native command";

// Opens a session for a request that passed its argument checks, on the
// terms of start_desktop_oauth (oauth/sign_in.h), which is the program's;
// tests pass one that opens no listener.
using StartSession =
    std::function<StartOutcome(std::string provider, std::string state,
                               FirebaseClientConfig config, EventSink sink)>;

// The reply to a request as read_request (main/request_reader.h) gives
// it, as the compact text of its JSON object without a line end; consumes
// the request. A "start_desktop_oauth" request that passes its argument
// checks is handed to `start_session`, once, with emit as the session's
// event sink; no other request reaches it. A failure, with no reply, is
// the starter's StopProcess: the process must end. Main thread.
Result<std::string> reply_to_request(ParsedRequest request,
                                     const StartSession& start_session);

// Reads `input_fd` line by line and emits a reply to every line that
// parses, each before the next line is read, with `start_session` as
// reply_to_request's starter (the program passes start_desktop_oauth).
// Returns at end of input, when a read fails, or at a line that is not
// valid UTF-8; returns the starter's StopProcess reason as a failure, with
// no reply written for its line and nothing more read, when the process
// must end. Main thread.
Result<Done> run_command_loop(int input_fd, const StartSession& start_session);

}  // namespace zelto
