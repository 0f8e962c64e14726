// The HTTP layer as a client meets it. The input is everything one client
// sends on one connection before it stops sending; the listener, served by
// a loop that answers every request as a session would (reading the body
// of a POST first), must answer with whole, well-formed replies and close
// the connection within its time limits, and then go on serving.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz_check.h"
#include "http/server.h"
#include "support/loopback_client.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
namespace http = zelto::http;

constexpr std::string_view PAGE = "<p>page</p>";
// Long enough for any reply to be written, short enough for many runs.
constexpr milliseconds CLOSE_WITHIN{3000};

http::ListenerLimits fuzz_limits() {
  http::ListenerLimits limits;
  limits.head_timeout = milliseconds(500);
  limits.io_timeout = milliseconds(500);
  limits.body_timeout = milliseconds(1000);
  limits.drain_timeout = milliseconds(200);
  limits.max_connections = 8;
  return limits;
}

// What the loop answers: 200 with a small page for GET "/", the body's
// length for a POST once its body is read, 404 for anything else.
void serve(http::Listener listener) {
  static constexpr http::ReplyHeader HEADERS[] = {
      {"Content-Type", "text/plain"}};
  for (;;) {
    zelto::Result<std::optional<http::Request>> got =
        http::receive(listener, milliseconds(1000));
    FUZZ_CHECK(got.ok());
    if (!got.value()) continue;
    http::Request request = std::move(*got.value());
    if (request.body_status != http::BodyStatus::NOT_READ) {
      const bool read = request.body_status == http::BodyStatus::COMPLETE ||
                        request.body_status == http::BodyStatus::CUT;
      FUZZ_CHECK(request.body.size() <= 4096);
      http::reply(std::move(request), read ? 200 : 400, HEADERS,
                  http::Body{nullptr, read ? "read" : "not read"});
    } else if (http::request_method(request) == "POST") {
      http::read_body(std::move(request), 4096);
    } else if (http::request_target(request) == "/") {
      http::reply(std::move(request), 200, HEADERS, http::Body{nullptr, PAGE});
    } else {
      http::reply(std::move(request), 404, {}, http::Body{});
    }
  }
}

std::uint16_t listener_port() {
  static const std::uint16_t port = [] {
    zelto::Result<http::Listener> bound = http::bind_listener(
        {.primary = "127.0.0.1", .secondary = ""}, fuzz_limits());
    FUZZ_CHECK(bound.ok());
    const std::uint16_t bound_port = *http::bound_port(bound.value());
    std::thread(serve, std::move(bound).value()).detach();
    return bound_port;
  }();
  return port;
}

// A connection to the listener. The server closes first after most
// inputs, so over a long run the loopback's ports fill with connections in
// TIME_WAIT; running out of them (EADDRNOTAVAIL) is waited out, and so is
// a connect that libFuzzer's own timer signal cut short (EINTR). Any other
// failure is the listener's.
int connect_retrying(std::uint16_t port) {
  const auto give_up = Clock::now() + std::chrono::seconds(90);
  for (;;) {
    const int fd = zelto::loopback::connect_to(port);
    const bool try_again = errno == EADDRNOTAVAIL || errno == EINTR;
    if (fd >= 0 || !try_again || Clock::now() > give_up) return fd;
    std::this_thread::sleep_for(milliseconds(100));
  }
}

bool wait_for(int fd, short events, Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  pollfd waiting{fd, events, 0};
  return ::poll(&waiting, 1, static_cast<int>(left.count())) > 0;
}

// Checks that `out` is a run of whole replies as the server writes them;
// the last one may be cut only where the server closed first.
void check_replies(std::string_view out) {
  while (!out.empty()) {
    const std::size_t head_end = out.find("\r\n\r\n");
    FUZZ_CHECK(head_end != std::string_view::npos);
    const std::string_view head = out.substr(0, head_end + 2);
    out.remove_prefix(head_end + 4);
    FUZZ_CHECK(head.starts_with("HTTP/1.1 "));
    const std::string_view status = head.substr(9, 3);
    if (status == "100") {
      FUZZ_CHECK(head == "HTTP/1.1 100 Continue\r\n");
      continue;
    }
    FUZZ_CHECK(status == "200" || status == "400" || status == "404" ||
               status == "431" || status == "505");
    FUZZ_CHECK(head.find("\r\nDate: ") != std::string_view::npos);
    FUZZ_CHECK(head.find("\r\nServer: zelto-native\r\n") !=
               std::string_view::npos);
    const std::size_t length_at = head.find("\r\nContent-Length: ");
    FUZZ_CHECK(length_at != std::string_view::npos);
    std::size_t length = 0;
    for (std::size_t i = length_at + 18; i < head.size() && head[i] != '\r';
         ++i) {
      FUZZ_CHECK(head[i] >= '0' && head[i] <= '9');
      length = length * 10 + static_cast<std::size_t>(head[i] - '0');
    }
    FUZZ_CHECK(length <= out.size());
    out.remove_prefix(length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::uint16_t port = listener_port();
  const int fd = connect_retrying(port);
  if (fd < 0) std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
  FUZZ_CHECK(fd >= 0);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const auto deadline = Clock::now() + CLOSE_WITHIN;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string out;
  char buffer[65536];
  bool closed = false;
  // Send everything (reading meanwhile, so that neither side blocks the
  // other), then stop sending: the server must then finish and close.
  while (!closed && Clock::now() < deadline) {
    if (!input.empty()) {
      const ssize_t sent = ::send(fd, input.data(), input.size(), MSG_NOSIGNAL);
      if (sent > 0) input.remove_prefix(static_cast<std::size_t>(sent));
      if (sent < 0 && errno != EAGAIN) input = {};
      if (input.empty()) ::shutdown(fd, SHUT_WR);
    }
    if (!wait_for(fd, POLLIN,
                  input.empty() ? deadline : Clock::now() + milliseconds(1))) {
      continue;
    }
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got > 0) {
      out.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EAGAIN) {
      closed = true;
    }
  }
  // The server has closed first; a reset here keeps the client's side of
  // many short connections out of TIME_WAIT, which would use up the
  // loopback's ports over a long run.
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  FUZZ_CHECK(closed);
  check_replies(out);
  return 0;
}
