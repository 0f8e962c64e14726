/*
 * Runs one command and reply exchange over the child's pipes to get a port, and recognises the
 * later event line by its text alone.
 */
#include "session.h"

#include <chrono>
#include <optional>
#include <string>

#include "support/start_command.h"

namespace zelto::attack {

Result<std::uint16_t> open_session(ChildProcess& native,
                                   std::string_view state) {
  constexpr std::string_view ID = "1";
  // One deadline covers both the write and the read, so together they get ten seconds.
  const Deadline deadline = Clock::now() + std::chrono::seconds(10);
  if (!write_all(native.stdin_fd,
                 start_request(ID, "google", state, CONFIG_PAGE), deadline)) {
    return Failure{"the command could not be written"};
  }
  const std::optional<std::string> reply = read_line(native, deadline);
  if (!reply) return Failure{"no reply to start_desktop_oauth"};
  const std::optional<std::uint16_t> port = port_of_reply(*reply, ID);
  if (!port) return Failure{"unexpected reply: " + *reply};
  return *port;
}

// Searching backwards from position 0 tests the prefix only. The state is compared unescaped and
// must close the payload, as in "state":"abc"}}.
bool is_event_line(std::string_view line, std::string_view state) {
  return line.rfind(R"({"event":"desktop-oauth-callback","payload":{)", 0) ==
             0 &&
         line.find(R"("state":")" + std::string(state) + R"("}})") !=
             std::string_view::npos;
}

}  // namespace zelto::attack
