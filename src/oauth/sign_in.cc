#include "oauth/sign_in.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>
#include <thread>
#include <vector>

#include "common/os_error.h"
#include "oauth/logo.h"
#include "oauth/request_guard.h"
#include "oauth/sign_in_callback.h"
#include "oauth/sign_in_page.h"

namespace zelto {
namespace {

// Both loopback families on one port: browsers try "localhost" on ::1
// first, so no other process may hold that address for this port.
constexpr http::ListenAddresses LISTEN_ADDRESSES{.primary = "127.0.0.1",
                                                 .secondary = "::1"};

constexpr http::ReplyHeader PAGE_HEADERS[] = {
    {"Content-Type", "text/html; charset=utf-8"},
    {"Cache-Control", "no-store"},
};
constexpr http::ReplyHeader LOGO_HEADERS[] = {
    {"Content-Type", "image/png"},
    {"Cache-Control", "no-store"},
};

bool is_state_character(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F') || c == '-';
}

// Answers one request that passed the guard; a callback's request is given
// back to have its body read. Returns true when it completed the sign-in.
bool answer(const SignInSession& session, http::Request request,
            const EventSink& sink) {
  if (request.body_status != http::BodyStatus::NOT_READ) {
    return handle_sign_in_callback(session, std::move(request), sink);
  }
  switch (
      route_for(http::request_method(request), http::request_target(request))) {
    case Route::PAGE:
      http::reply(std::move(request), 200, PAGE_HEADERS,
                  http::Body{.owner = session.page,
                             .bytes = {},
                             .pieces = session.page->pieces});
      return false;
    case Route::LOGO:
      http::reply(std::move(request), 200, LOGO_HEADERS,
                  http::Body{nullptr, LOGO_PNG});
      return false;
    case Route::CALLBACK:
      http::read_body(std::move(request), MAX_CALLBACK_BODY);
      return false;
    case Route::NOT_FOUND:
      break;
  }
  http::reply(std::move(request), 404, {}, http::Body{});
  return false;
}

// Room for "http://localhost:65535".
constexpr std::size_t ORIGIN_ROOM = 24;
constexpr std::string_view ORIGIN_PREFIX = "http://localhost:";
constexpr std::string_view SCHEME = "http://";

// The expected origin written into `room`; the expected host is what
// follows SCHEME. Takes no memory of its own, so that an idle session's
// thread allocates nothing (see serve_sign_in).
std::string_view write_origin(std::uint16_t port,
                              std::array<char, ORIGIN_ROOM>& room) {
  std::copy(ORIGIN_PREFIX.begin(), ORIGIN_PREFIX.end(), room.begin());
  char* const digits = room.data() + ORIGIN_PREFIX.size();
  const std::to_chars_result written =
      std::to_chars(digits, room.data() + room.size(), port);
  return {room.data(), static_cast<std::size_t>(written.ptr - room.data())};
}

}  // namespace

std::string sign_in_url(std::uint16_t port) {
  std::array<char, ORIGIN_ROOM> room;
  return std::string(write_origin(port, room)) + "/";
}

std::string_view check_provider_and_state(std::string_view provider,
                                          std::string_view state) {
  if (provider != "google") return UNSUPPORTED_PROVIDER;
  if (state.size() != 36) return INVALID_STATE;
  for (char c : state) {
    if (!is_state_character(c)) return INVALID_STATE;
  }
  return {};
}

// Takes `config` by value as the owner of the request's texts: it is
// released when the page has been rendered.
StartOutcome start_desktop_oauth(std::string provider, std::string state,
                                 FirebaseClientConfig config, EventSink sink) {
  const std::string_view refused = check_provider_and_state(provider, state);
  if (!refused.empty()) return ErrorReply{std::string(refused)};

  Result<http::Listener> listener =
      http::bind_listener(LISTEN_ADDRESSES, http::ListenerLimits{});
  if (!listener.ok()) return ErrorReply{listener.error()};
  const std::optional<std::uint16_t> port = http::bound_port(listener.value());
  if (!port) {
    http::close_listener(std::move(listener).value());
    return ErrorReply{std::string(LISTENER_NOT_IP)};
  }

  std::shared_ptr<const ServedPage> page =
      render_sign_in_page(provider, state, config);
  SignInSession session{
      .page = std::move(page),
      .provider = std::move(provider),
      .state = std::move(state),
      .listener = std::move(listener).value(),
      .port = *port,
  };
  try {
    std::thread(serve_sign_in, std::move(session),
                std::chrono::milliseconds(SIGN_IN_WINDOW),
                std::chrono::milliseconds(POLL_INTERVAL), std::move(sink))
        .detach();
  } catch (const std::system_error& error) {
    // The session went with the failed thread's arguments, which the
    // thread's constructor destroyed: its listener is closed already. The
    // process is about to end.
    return StopProcess{
        "failed to spawn thread: " +
        os_error_text(error.code().message(), error.code().value())};
  }
  return SignInUrl{sign_in_url(*port)};
}

void serve_sign_in(SignInSession session, std::chrono::milliseconds window,
                   std::chrono::milliseconds poll, EventSink sink) {
  const auto deadline = std::chrono::steady_clock::now() + window;
  // Kept on the stack: until its first request, a session's thread takes
  // nothing from the heap, and so no share of the allocator's per-thread
  // memory either, which for a thousand idle sessions is more than a
  // megabyte.
  std::array<char, ORIGIN_ROOM> room;
  const std::string_view origin = write_origin(session.port, room);
  const std::string_view host = origin.substr(SCHEME.size());
  std::vector<http::HeaderView> headers;  // empty until the first request
  while (std::chrono::steady_clock::now() < deadline) {
    Result<std::optional<http::Request>> received =
        http::receive(session.listener, poll);
    if (!received.ok()) break;
    if (!received.value()) continue;
    http::Request request = std::move(*received.value());
    // A request back with its body has passed the guard already.
    if (request.body_status == http::BodyStatus::NOT_READ) {
      http::request_headers(request, headers);
      if (!request_passes_guard(headers, host, origin)) {
        http::reply(std::move(request), 403, {}, http::Body{});
        continue;
      }
    }
    if (answer(session, std::move(request), sink)) break;
  }
  http::close_listener(std::move(session.listener));
}

}  // namespace zelto
