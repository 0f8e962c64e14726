// POST "/callback": the sign-in page hands over the credential.
#pragma once

#include <cstddef>
#include <string_view>

#include "http/server.h"
#include "oauth/sign_in.h"

namespace zelto {

// The most of a callback body that is read; the rest is never looked at.
inline constexpr std::size_t MAX_CALLBACK_BODY = std::size_t{1024} * 1024;

inline constexpr std::string_view DESKTOP_OAUTH_EVENT = "desktop-oauth-callback";
inline constexpr std::string_view INVALID_CALLBACK = "Invalid sign-in callback.";

// The confirmation page that replaces the sign-in page (580 bytes).
extern const std::string_view SIGNED_IN_PAGE;

// Reads the request's body (at most MAX_CALLBACK_BODY bytes), decodes it and
// compares provider and state with the session's. Accepted: emits the
// "desktop-oauth-callback" event, then answers 200 with SIGNED_IN_PAGE and
// returns true. Otherwise answers 400 with INVALID_CALLBACK and returns
// false; nothing else tells which check refused it. Consumes the request;
// only reads the session. The session's listener thread.
bool handle_sign_in_callback(const SignInSession& session,
                             http::Request request);

}  // namespace zelto
