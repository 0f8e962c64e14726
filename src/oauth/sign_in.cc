#include "oauth/sign_in.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <thread>

#include "main/emit.h"
#include "oauth/logo.h"
#include "oauth/request_guard.h"
#include "oauth/sign_in_callback.h"
#include "oauth/sign_in_page.h"

namespace zelto {
namespace {

constexpr std::string_view LISTEN_ADDRESS = "127.0.0.1:0";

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

// Answers one request that passed the guard. Returns true when it
// completed the sign-in.
bool answer(const SignInSession& session, http::Request request) {
  switch (route_for(http::request_method(request),
                    http::request_target(request))) {
    case Route::PAGE:
      http::reply(std::move(request), 200, PAGE_HEADERS,
                  http::Body{session.page, *session.page});
      return false;
    case Route::LOGO:
      http::reply(std::move(request), 200, LOGO_HEADERS,
                  http::Body{nullptr, LOGO_PNG});
      return false;
    case Route::CALLBACK:
      return handle_sign_in_callback(session, std::move(request));
    case Route::NOT_FOUND:
      break;
  }
  http::reply(std::move(request), 404, {}, http::Body{});
  return false;
}

}  // namespace

std::string sign_in_url(std::uint16_t port) {
  return "http://localhost:" + std::to_string(port) + "/";
}

std::string expected_host(std::uint16_t port) {
  return "localhost:" + std::to_string(port);
}

std::string expected_origin(std::uint16_t port) {
  return "http://" + expected_host(port);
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
Result<std::string> start_desktop_oauth(std::string provider,
                                        std::string state,
                                        FirebaseClientConfig config) {
  const std::string_view refused = check_provider_and_state(provider, state);
  if (!refused.empty()) return Failure{std::string(refused)};

  Result<http::Listener> listener = http::bind_listener(LISTEN_ADDRESS);
  if (!listener.ok()) return Failure{listener.error()};
  const std::optional<std::uint16_t> port = http::bound_port(listener.value());
  if (!port) {
    http::close_listener(std::move(listener).value());
    return Failure{std::string(LISTENER_NOT_IP)};
  }

  auto page = std::make_shared<const std::string>(
      render_sign_in_page(provider, state, config));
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
                std::chrono::milliseconds(POLL_INTERVAL))
        .detach();
  } catch (const std::system_error& error) {
    const std::string line = "failed to spawn thread: " +
                             error.code().message() + " (os error " +
                             std::to_string(error.code().value()) + ")\n";
    write_fully(STDERR_FILENO, line);
    exit_process(EXIT_FAILURE);
  }
  return sign_in_url(*port);
}

void serve_sign_in(SignInSession session, std::chrono::milliseconds window,
                   std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + window;
  const std::string host = expected_host(session.port);
  const std::string origin = expected_origin(session.port);
  while (std::chrono::steady_clock::now() < deadline) {
    Result<std::optional<http::Request>> received =
        http::receive(session.listener, poll);
    if (!received.ok()) break;
    if (!received.value()) continue;
    http::Request request = std::move(*received.value());
    if (!request_passes_guard(http::request_headers(request), host, origin)) {
      http::reply(std::move(request), 403, {}, http::Body{});
      continue;
    }
    if (answer(session, std::move(request))) break;
  }
  http::close_listener(std::move(session.listener));
}

}  // namespace zelto
