#include "memory_flood.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string_view>
#include <thread>

#include "browser_client.h"
#include "loopback.h"
#include "session.h"
#include "support/child_process.h"
#include "support/start_command.h"

namespace zelto::attack {
namespace {

using std::chrono::milliseconds;

// The flood of a round has been taken in once the resident memory has
// grown no more for this long.
constexpr milliseconds STEADY{300};
constexpr milliseconds SAMPLE_EVERY{10};
// Sending every head, and the server's taking them in, must end by then.
constexpr std::chrono::seconds FLOOD_PATIENCE{30};
constexpr std::size_t CALLBACK_TRIES = 5;

struct Flooder {
  int fd = -1;
  std::size_t session = 0;
  std::size_t sent = 0;
};

// The state of session `session` in round `round`: well-formed and
// different for each.
std::string state_of(std::size_t round, std::size_t session) {
  char text[64];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x",
                static_cast<unsigned>(round & 0xffff'ffffu),
                static_cast<unsigned>(session & 0xffff'ffffu));
  return text;
}

// A head that a client might still be sending: a request line, the Host,
// and one header that has not ended, `bytes` long in all.
std::string unfinished_head(std::uint16_t port, std::size_t bytes) {
  std::string head =
      "GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
      "\r\nX-Padding: ";
  head.resize(std::max(bytes, head.size()), 'a');
  return head;
}

struct RoundState {
  int pid = -1;
  MemoryRound figures;
  std::size_t last = 0;  // the last resident bytes sampled
  Clock::time_point grown;
};

void sample(RoundState& round) {
  const std::size_t now = resident_bytes(round.pid);
  if (now > round.last) round.grown = Clock::now();
  round.last = now;
  round.figures.peak = std::max(round.figures.peak, now);
}

// Opens `options.connections` flooding connections to each port and sends
// each its unfinished head; returns once every head is sent and the
// binary's memory has stopped growing. The connections stay in `flooders`.
Result<bool> flood(const MemoryFloodOptions& options,
                   const std::vector<std::uint16_t>& ports,
                   std::vector<Flooder>& flooders, RoundState& round) {
  std::vector<std::string> heads;
  heads.reserve(ports.size());
  for (std::uint16_t port : ports) {
    heads.push_back(unfinished_head(port, options.head_bytes));
  }
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) return Failure{"epoll: " + errno_text(errno)};
  for (std::size_t s = 0; s < ports.size(); ++s) {
    for (std::size_t c = 0; c < options.connections; ++c) {
      const int fd = start_connect(Endpoint{ports[s]});
      if (fd < 0) {
        const std::string why = errno_text(errno);
        ::close(epoll);
        return Failure{"flooding connection " +
                       std::to_string(flooders.size() + 1) + ": " + why};
      }
      flooders.push_back(Flooder{fd, s, 0});
    }
  }
  for (std::size_t i = 0; i < flooders.size(); ++i) {
    epoll_event event{};
    event.events = EPOLLOUT;
    event.data.u64 = i;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, flooders[i].fd, &event);
  }
  const Deadline deadline = Clock::now() + FLOOD_PATIENCE;
  std::size_t sending = flooders.size();
  std::vector<epoll_event> events(1024);
  round.grown = Clock::now();
  while (Clock::now() < deadline &&
         (sending > 0 || Clock::now() - round.grown < STEADY)) {
    const int n =
        ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()),
                     static_cast<int>(SAMPLE_EVERY.count()));
    for (int k = 0; k < n; ++k) {
      Flooder& flooder = flooders[events[k].data.u64];
      const std::string& head = heads[flooder.session];
      const ssize_t sent =
          ::send(flooder.fd, head.data() + flooder.sent,
                 head.size() - flooder.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      const bool failed =
          sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
      if (sent > 0) flooder.sent += static_cast<std::size_t>(sent);
      if (failed || (events[k].events & (EPOLLERR | EPOLLHUP)) != 0) {
        ++round.figures.closed_early;
      } else if (flooder.sent < head.size()) {
        continue;
      }
      ::epoll_ctl(epoll, EPOLL_CTL_DEL, flooder.fd, nullptr);
      --sending;
    }
    sample(round);
  }
  ::close(epoll);
  if (sending > 0) {
    return Failure{std::to_string(sending) + " of " +
                   std::to_string(flooders.size()) +
                   " flooding connections could not send their heads"};
  }
  return true;
}

// Posts the correct callback of each session in turn and takes its event
// line; a failure naming the session whose event never came.
Result<bool> complete(ChildProcess& native,
                      const std::vector<std::uint16_t>& ports,
                      const std::vector<std::string>& states,
                      RoundState& round) {
  for (std::size_t s = 0; s < ports.size(); ++s) {
    const std::string body = callback_posting(states[s]);
    bool done = false;
    std::string why;
    for (std::size_t attempt = 0; attempt < CALLBACK_TRIES && !done;
         ++attempt) {
      const TryOutcome outcome = browser_try(TrySettings{ports[s]}, body, 200);
      if (!outcome.answered) why = outcome.failure;
      const std::optional<std::string> line = read_line(
          native, Clock::now() + (outcome.answered ? std::chrono::seconds(5)
                                                   : milliseconds(200)));
      sample(round);
      if (line && !is_event_line(*line, states[s])) {
        return Failure{"unexpected output: " + *line};
      }
      done = line.has_value();
    }
    if (!done) {
      return Failure{"session " + std::to_string(s + 1) +
                     " yielded no event line: " + why};
    }
  }
  return true;
}

}  // namespace

std::size_t resident_bytes(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stoul(line.substr(6)) * 1024;  // "VmRSS:   1234 kB"
    }
  }
  return 0;
}

Result<MemoryFigures> run_memory_flood(const MemoryFloodOptions& options) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::size_t needed = options.sessions * options.connections + 64;
  const std::size_t limit = raise_descriptor_limit();
  if (limit < needed) {
    return Failure{"the flood needs " + std::to_string(needed) +
                   " descriptors; this process may open " +
                   std::to_string(limit)};
  }
  // Started after the limit is raised, so that the binary may hold every
  // flooding connection too.
  Result<ChildProcess> spawned = start_child(options.binary.c_str(), {});
  if (!spawned.ok()) return Failure{spawned.error()};
  ChildProcess native = std::move(spawned).value();
  // A command answered: the binary is up, and no session has run yet.
  const Deadline started = Clock::now() + std::chrono::seconds(10);
  if (!write_all(native.stdin_fd, "{\"id\":0,\"command\":\"x\"}\n", started) ||
      !read_line(native, started)) {
    return Failure{"no reply to a first command"};
  }
  MemoryFigures figures;
  figures.idle = resident_bytes(native.pid);
  if (figures.idle == 0) return Failure{"no VmRSS in /proc"};
  for (std::size_t r = 0; r < options.rounds; ++r) {
    RoundState round;
    round.pid = native.pid;
    std::vector<std::uint16_t> ports;
    std::vector<std::string> states;
    for (std::size_t s = 0; s < options.sessions; ++s) {
      states.push_back(state_of(r, s));
      Result<std::uint16_t> port = open_session(native, states.back());
      if (!port.ok()) return Failure{port.error()};
      ports.push_back(port.value());
    }
    std::vector<Flooder> flooders;
    Result<bool> flooded = flood(options, ports, flooders, round);
    Result<bool> completed =
        flooded.ok() ? complete(native, ports, states, round) : flooded;
    const Clock::time_point ended = Clock::now();
    for (Flooder& flooder : flooders) close_fd(flooder.fd);
    if (!completed.ok()) {
      return Failure{"round " + std::to_string(r + 1) + ": " +
                     completed.error()};
    }
    std::this_thread::sleep_until(ended + options.settle);
    round.figures.after = resident_bytes(native.pid);
    figures.rounds.push_back(round.figures);
  }
  return figures;
}

}  // namespace zelto::attack
