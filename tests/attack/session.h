// Opening a sign-in session of a started zelto-native, and knowing its
// event line: what the attack classes and the memory flood share.
//
// Threads: the thread that owns the ChildProcess.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "support/child_process.h"

namespace zelto::attack {

// Sends a start_desktop_oauth command for provider "google", `state` and the
// test configuration, and returns the port of its sign-in URL; a failure
// with the reply (or its absence) otherwise.
Result<std::uint16_t> open_session(ChildProcess& native,
                                   std::string_view state);

// Whether `line` is the event line of the sign-in with `state`.
bool is_event_line(std::string_view line, std::string_view state);

}  // namespace zelto::attack
