#include "browser_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "loopback.h"
#include "reply_head.h"
#include "support/descriptor_io.h"

namespace zelto::attack {
namespace {

// A connected non-blocking socket to the sign-in port, or -1 with `why`.
int connect_to(const TrySettings& settings, Deadline deadline,
               std::string& why) {
  const int fd = start_connect(Endpoint{settings.port, settings.ipv6});
  if (fd < 0) {
    why = "connect: " + errno_text(errno);
    return -1;
  }
  int error = 0;
  if (!wait_ready(fd, POLLOUT, deadline)) {
    error = ETIMEDOUT;
  } else {
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
  }
  if (error != 0) {
    why = "connect: " + errno_text(error);
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends all of `bytes`; false with `why` when the peer closed or the
// deadline passed.
bool send_all(int fd, std::string_view bytes, Deadline deadline,
              std::string& why) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(fd, POLLOUT, deadline)) {
        why = "sending timed out";
        return false;
      }
    } else {
      why = "send: " + errno_text(errno);
      return false;
    }
  }
  return true;
}

enum class ReplyEnd { WHOLE, CLOSED_BEFORE_ANY_BYTE, BROKEN, TIMED_OUT };

// Reads one whole reply from `fd`; bytes past it stay in `buffer`.
ReplyEnd read_reply(int fd, std::string& buffer, Deadline deadline,
                    ReplyHead& reply, std::string& why) {
  bool any_byte = !buffer.empty();
  std::size_t head_end = std::string::npos;
  for (;;) {
    if (head_end == std::string::npos) {
      const std::size_t blank = buffer.find("\r\n\r\n");
      if (blank != std::string::npos) {
        if (!parse_reply_head(std::string_view(buffer).substr(0, blank),
                              reply)) {
          why = "malformed reply head";
          return ReplyEnd::BROKEN;
        }
        head_end = blank + 4;
      }
    }
    if (head_end != std::string::npos &&
        buffer.size() >= head_end + reply.length) {
      buffer.erase(0, head_end + reply.length);
      if (reply.status == 100) {  // an interim reply: the real one follows
        head_end = std::string::npos;
        continue;
      }
      return ReplyEnd::WHOLE;
    }
    char bytes[65536];
    const ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
    if (n > 0) {
      buffer.append(bytes, static_cast<std::size_t>(n));
      any_byte = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(fd, POLLIN, deadline)) {
        why = "no whole reply in time";
        return ReplyEnd::TIMED_OUT;
      }
      continue;
    }
    why = n == 0 ? "closed by the server" : errno_text(errno);
    return any_byte ? ReplyEnd::BROKEN : ReplyEnd::CLOSED_BEFORE_ANY_BYTE;
  }
}

struct Step {
  std::string_view name;
  std::string head;
  std::string_view body;
  int status = 0;
};

std::string host_header(std::uint16_t port) {
  return "Host: localhost:" + std::to_string(port) + "\r\n";
}

}  // namespace

std::string callback_posting(std::string_view state) {
  return R"({"provider":"google","state":")" + std::string(state) +
         R"(","credential":{"providerId":"google.com","idToken":")" +
         std::string(2000, 'x') + R"("}})";
}

TryOutcome page_try(const TrySettings& settings) {
  const Clock::time_point start = Clock::now();
  const Deadline deadline = start + settings.timeout;
  TryOutcome outcome;
  std::string why;
  const int fd = connect_to(settings, deadline, why);
  if (fd < 0) {
    outcome.failure = "GET /: " + why;
    return outcome;
  }
  const Clock::time_point pause_from = Clock::now();
  std::this_thread::sleep_for(settings.connect_gap);
  const Clock::duration paused = Clock::now() - pause_from;
  std::string buffer;
  ReplyHead reply;
  const bool sent =
      send_all(fd, "GET / HTTP/1.1\r\n" + host_header(settings.port) + "\r\n",
               deadline, why);
  const ReplyEnd end = sent ? read_reply(fd, buffer, deadline, reply, why)
                            : ReplyEnd::CLOSED_BEFORE_ANY_BYTE;
  ::close(fd);
  if (end == ReplyEnd::WHOLE && reply.status != 200) {
    why = "status " + std::to_string(reply.status);
  }
  if (end != ReplyEnd::WHOLE || reply.status != 200) {
    outcome.failure = "GET /: " + why;
    outcome.cut = end == ReplyEnd::CLOSED_BEFORE_ANY_BYTE;
    return outcome;
  }
  outcome.answered = true;
  outcome.milliseconds =
      std::chrono::duration<double, std::milli>(Clock::now() - start - paused)
          .count();
  return outcome;
}

TryOutcome browser_try(const TrySettings& settings,
                       std::string_view callback_body, int callback_status) {
  const Clock::time_point start = Clock::now();
  const Deadline deadline = start + settings.timeout;
  Clock::duration paused{};
  const auto pause = [&paused](std::chrono::milliseconds gap) {
    if (gap.count() == 0) return;
    const Clock::time_point from = Clock::now();
    std::this_thread::sleep_for(gap);
    paused += Clock::now() - from;
  };
  const std::string host = host_header(settings.port);
  const std::vector<Step> steps = {
      {"GET /",
       "GET / HTTP/1.1\r\n" + host + "Accept: text/html\r\n\r\n",
       {},
       200},
      {"GET /zelto-logo.png",
       "GET /zelto-logo.png HTTP/1.1\r\n" + host + "Accept: image/*\r\n\r\n",
       {},
       200},
      {"POST /callback",
       "POST /callback HTTP/1.1\r\n" + host +
           "Origin: http://localhost:" + std::to_string(settings.port) +
           "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(callback_body.size()) + "\r\n\r\n",
       callback_body, callback_status},
  };
  TryOutcome outcome;
  int fd = -1;
  bool reused = false;
  std::string buffer;
  const auto fail = [&](std::string_view step, const std::string& why) {
    if (fd >= 0) ::close(fd);
    outcome.failure = std::string(step) + ": " + why;
    return outcome;
  };
  for (const Step& step : steps) {
    for (int attempt = 0;; ++attempt) {
      std::string why;
      if (fd < 0) {
        fd = connect_to(settings, deadline, why);
        if (fd < 0) return fail(step.name, why);
        reused = false;
        buffer.clear();
        pause(settings.connect_gap);
      }
      bool sent = false;
      if (settings.body_gap.count() == 0 || step.body.empty()) {
        sent = send_all(fd, step.head + std::string(step.body), deadline, why);
      } else {
        sent = send_all(fd, step.head, deadline, why);
        pause(settings.body_gap);
        sent = sent && send_all(fd, step.body, deadline, why);
      }
      ReplyHead reply;
      const ReplyEnd end = sent ? read_reply(fd, buffer, deadline, reply, why)
                                : ReplyEnd::CLOSED_BEFORE_ANY_BYTE;
      if (end == ReplyEnd::WHOLE) {
        if (reply.status != step.status) {
          return fail(step.name, "status " + std::to_string(reply.status));
        }
        if (reply.closes) {
          ::close(fd);
          fd = -1;
        }
        break;
      }
      if (end == ReplyEnd::CLOSED_BEFORE_ANY_BYTE && reused && attempt == 0) {
        ::close(fd);
        fd = -1;
        continue;
      }
      outcome.cut = end == ReplyEnd::CLOSED_BEFORE_ANY_BYTE;
      return fail(step.name, why);
    }
    reused = fd >= 0;
  }
  if (fd >= 0) ::close(fd);
  outcome.answered = true;
  outcome.milliseconds =
      std::chrono::duration<double, std::milli>(Clock::now() - start - paused)
          .count();
  return outcome;
}

}  // namespace zelto::attack
