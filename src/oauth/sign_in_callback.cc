#include "oauth/sign_in_callback.h"

#include <string>

#include "oauth/callback_payload.h"

namespace zelto {
namespace {

constexpr std::string_view SIGNED_IN_PAGE_TEXT =
    R"PAGE(<!doctype html><html><head><meta charset="utf-8"><meta name="viewport" content="width=device-width,initial-scale=1"><title>Signed in to Zelto</title><style>body{min-height:100vh;margin:0;display:grid;place-items:center;font-family:-apple-system,BlinkMacSystemFont,"Segoe UI",sans-serif;background:#faf8ff;color:#0d1b33}.card{text-align:center;padding:44px}.check{font-size:44px;color:#22a06b}p{color:#59617a}</style></head><body><main class="card"><div class="check">✓</div><h1>You're signed in</h1><p>You can close this tab and return to Zelto Desktop.</p></main></body></html>)PAGE";

constexpr http::ReplyHeader ACCEPTED_HEADERS[] = {
    {"Content-Type", "text/html; charset=utf-8"},
    {"Cache-Control", "no-store"},
};
constexpr http::ReplyHeader REFUSED_HEADERS[] = {
    {"Content-Type", "text/plain; charset=UTF-8"},
};

// Byte equality whose time depends on the lengths only, so that another
// local process cannot learn the session's state by timing refusals.
bool equals_in_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

}  // namespace

const std::string_view SIGNED_IN_PAGE = SIGNED_IN_PAGE_TEXT;

bool handle_sign_in_callback(const SignInSession& session,
                             http::Request request, const EventSink& sink) {
  std::optional<DesktopOAuthPayload> accepted;
  {
    // A body cut at the cap is judged on what was read.
    const bool read = request.body_status == http::BodyStatus::COMPLETE ||
                      request.body_status == http::BodyStatus::CUT;
    const std::string body = std::move(request.body);
    if (read) {
      // The decoding refuses a body that is not UTF-8 (callback_payload.h):
      // so the body is read once, not once more for its encoding first.
      Result<DesktopOAuthPayload> payload = decode_callback_payload(body);
      // Both comparisons always run, so timing tells nothing about which
      // one failed.
      if (payload.ok()) {
        const bool provider_matches =
            equals_in_constant_time(payload.value().provider, session.provider);
        const bool state_matches =
            equals_in_constant_time(payload.value().state, session.state);
        if (provider_matches && state_matches) {
          accepted.emplace(std::move(payload).value());
        }
      }
    }
  }
  if (!accepted) {
    http::reply(std::move(request), 400, REFUSED_HEADERS,
                http::Body{nullptr, INVALID_CALLBACK});
    return false;
  }
  Json event = Json::object();
  event["event"] = DESKTOP_OAUTH_EVENT;
  event["payload"] = payload_to_json(std::move(*accepted));
  // The event line is out and flushed before the browser hears anything.
  sink(std::move(event));
  http::reply(std::move(request), 200, ACCEPTED_HEADERS,
              http::Body{nullptr, SIGNED_IN_PAGE});
  return true;
}

}  // namespace zelto
