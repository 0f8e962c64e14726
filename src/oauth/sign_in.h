// Desktop sign-in sessions: one loopback HTTP listener and one thread each.
//
// start_desktop_oauth (main thread) checks the request, binds the listener,
// renders the page and hands everything to a new listener thread running
// serve_sign_in, which owns the session until it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "http/server.h"
#include "json/json_value.h"
#include "oauth/firebase_client_config.h"
#include "oauth/sign_in_page.h"
#include "oauth/start_outcome.h"

namespace zelto {

// Lifetime of a session, counted from the start of its thread on
// std::chrono::steady_clock. On macOS that clock (CLOCK_MONOTONIC_RAW in
// libc++) runs on while the Mac sleeps, so the window is five minutes of
// the user's time, awake or asleep: a Mac that sleeps through it ends the
// session at the first check after waking, and the application starts a
// new one. That is the intended reading: a listener stays open for no
// more than five minutes of real time, and a sign-in left across a sleep
// is one to begin again. Linux's CLOCK_MONOTONIC stops while the machine is
// suspended, so there the window counts waking time alone; servers and CI
// rarely suspend, and the difference is left as it is.
inline constexpr std::chrono::seconds SIGN_IN_WINDOW{300};
// Longest single wait for a request; the window is checked between waits.
inline constexpr std::chrono::seconds POLL_INTERVAL{1};

inline constexpr std::string_view UNSUPPORTED_PROVIDER =
    "Unsupported sign-in provider.";
inline constexpr std::string_view INVALID_STATE = "Invalid sign-in state.";
inline constexpr std::string_view LISTENER_NOT_IP =
    "Zelto could not start its secure sign-in listener.";

// Everything one session needs. Built by start_desktop_oauth, then owned by
// the session's listener thread alone until the session ends.
struct SignInSession {
  // The rendered page; shared only with replies still being written.
  std::shared_ptr<const ServedPage> page;
  std::string provider;  // always "google"
  std::string state;     // 36 bytes, exactly as received
  http::Listener listener;
  std::uint16_t port = 0;
};

// Where a session's event line goes: the program passes its writer of
// output lines. Called on the session's thread; it must be complete (the
// line written and flushed) when it returns.
using EventSink = std::function<void(Json)>;

// "http://localhost:" + port + "/".
std::string sign_in_url(std::uint16_t port);

// Failure texts of the checks, or an empty view when both pass; the
// provider is checked first.
std::string_view check_provider_and_state(std::string_view provider,
                                          std::string_view state);

// Opens a session whose accepted callback goes to `sink`. Returns the
// sign-in URL, or an ErrorReply whose message is the reply's error text,
// after which nothing remains open; or StopProcess when the listener
// thread could not be started ("failed to spawn thread: " and the
// system's error), after which the process must end. Takes ownership of
// its arguments. Writes nothing. Main thread.
StartOutcome start_desktop_oauth(std::string provider, std::string state,
                                 FirebaseClientConfig config, EventSink sink);

// The body of a listener thread: serves requests until `window` has passed,
// a callback completes the sign-in or receiving fails, waiting at most
// `poll` for each request; then closes the listener and frees the session.
// An accepted callback's event goes to `sink`. The program passes
// SIGN_IN_WINDOW, POLL_INTERVAL and its writer of output lines.
void serve_sign_in(SignInSession session, std::chrono::milliseconds window,
                   std::chrono::milliseconds poll, EventSink sink);

}  // namespace zelto
