// POST "/callback": the sign-in page hands over the credential.
#pragma once

#include <cstddef>
#include <string_view>

#include "http/server.h"
#include "oauth/sign_in.h"

namespace zelto {

// The most of a callback body that is read; the rest is never looked at.
inline constexpr std::size_t MAX_CALLBACK_BODY = std::size_t{1024} * 1024;

inline constexpr std::string_view DESKTOP_OAUTH_EVENT =
    "desktop-oauth-callback";
inline constexpr std::string_view INVALID_CALLBACK =
    "Invalid sign-in callback.";

// The confirmation page that replaces the sign-in page (580 bytes).
extern const std::string_view SIGNED_IN_PAGE;

// Takes a request whose body has been read (at most MAX_CALLBACK_BODY bytes
// of it), decodes the body and compares provider and state with the
// session's. Accepted: hands the "desktop-oauth-callback" event to `sink`,
// then answers 200 with SIGNED_IN_PAGE and returns true. Otherwise (the body
// also broke off, was malformed or timed out) answers 400 with
// INVALID_CALLBACK and returns false; nothing else tells which check refused
// it. Consumes the request; only reads the session. The session's listener
// thread.
bool handle_sign_in_callback(const SignInSession& session,
                             http::Request request, const EventSink& sink);

}  // namespace zelto
