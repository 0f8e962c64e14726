// The browser-like client: one try is what a browser does on the sign-in
// port (over 127.0.0.1 or [::1]), with the right Host and Origin, connecting
// and sending at once: GET "/", GET "/zelto-logo.png", then POST "/callback",
// each reply read whole; or GET "/" alone on a connection of its own. Like a
// browser, a step whose reused connection was closed before any byte of its
// reply came is sent once more on a new connection.
//
// The calling thread runs everything; nothing is kept between tries.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zelto::attack {

struct TrySettings {
  std::uint16_t port = 0;
  // Over [::1] rather than 127.0.0.1.
  bool ipv6 = false;
  // The pause between the connect and the first request on it.
  std::chrono::milliseconds connect_gap{0};
  // The pause between the callback's head and its body.
  std::chrono::milliseconds body_gap{0};
  // The whole try must end within this.
  std::chrono::milliseconds timeout{5'000};
};

struct TryOutcome {
  bool answered = false;
  // Time of the try without its own pauses, in milliseconds.
  double milliseconds = 0;
  // Why it was not answered: the step and what went wrong.
  std::string failure;
  // Not answered because the server closed or reset a connection before
  // any byte of its reply came: one the try had just opened, or one that
  // it opened again after that happened to a reused one.
  bool cut = false;
};

// One try whose callback posts `callback_body` and must get `callback_status`
// back (400 for a refused posting, 200 for the one that completes the
// sign-in).
TryOutcome browser_try(const TrySettings& settings,
                       std::string_view callback_body, int callback_status);

// One GET "/" with the right Host on a new connection, as the settings
// say (the connect gap included): answered when its reply is a whole 200.
TryOutcome page_try(const TrySettings& settings);

// The body that the page posts: provider "google", `state` and a
// credential of about 2 KB.
std::string callback_posting(std::string_view state);

}  // namespace zelto::attack
