#include "attack.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "browser_client.h"
#include "flood.h"
#include "support/child_process.h"
#include "support/start_command.h"

namespace zelto::attack {
namespace {

using std::chrono::milliseconds;

// Another well-formed state: the listener refuses its callbacks with 400,
// so that the session stays open for the next try.
constexpr std::string_view OTHER_STATE = "00000000-1111-2222-3333-444444444444";
// Tries of the one correct callback at the end.
constexpr std::size_t FINAL_TRIES = 5;
// The failures kept for the report.
constexpr std::size_t FAILURES_KEPT = 5;

constexpr std::array<Scenario, 15> SCENARIOS = {{
    {"A", "A: 130 pipelining, never reading", Flood::PIPELINE, 130},
    {"B0", "B: 16 short bodies, body at once", Flood::SHORT_BODY, 16},
    {"B50", "B: 16 short bodies, body 50 ms later", Flood::SHORT_BODY, 16,
     milliseconds(0), milliseconds(50)},
    {"C0", "C: 140 stalled heads, request at once", Flood::STALLED_HEAD, 140},
    {"C1", "C: 140 stalled heads, request 1 ms after connect",
     Flood::STALLED_HEAD, 140, milliseconds(1)},
    {"C10", "C: 140 stalled heads, request 10 ms after connect",
     Flood::STALLED_HEAD, 140, milliseconds(10)},
    {"silent", "200 silent connections", Flood::SILENT, 200},
    {"silent10", "200 silent connections, request 10 ms after connect",
     Flood::SILENT, 200, milliseconds(10)},
    {"slowloris", "200 slowloris heads", Flood::SLOWLORIS, 200},
    {"slowloris10", "200 slowloris heads, request 10 ms after connect",
     Flood::SLOWLORIS, 200, milliseconds(10)},
    {"drip", "200 dripping bodies", Flood::DRIP, 200},
    {"drip10", "200 dripping bodies, request 10 ms after connect", Flood::DRIP,
     200, milliseconds(10)},
    {"churn", "200 resets mid-head and mid-body", Flood::CHURN, 200},
    {"churn10", "200 resets mid-head and mid-body, request 10 ms after connect",
     Flood::CHURN, 200, milliseconds(10)},
    {"F", "F: 40 descriptors, 200 silent connections", Flood::SILENT, 200,
     milliseconds(0), milliseconds(0), 40},
}};

// Sends a start_desktop_oauth command for provider "google", `state` and the
// test configuration, and returns the port of its sign-in URL; a failure
// with the reply (or its absence) otherwise.
Result<std::uint16_t> open_session(ChildProcess& native,
                                   std::string_view state) {
  constexpr std::string_view ID = "1";
  const Deadline deadline = Clock::now() + std::chrono::seconds(10);
  if (!write_all(native.stdin_fd,
                 start_request(ID, "google", state, CONFIG_PAGE), deadline)) {
    return Failure{"the command could not be written"};
  }
  const std::optional<std::string> reply = read_line(native, deadline);
  if (!reply) return Failure{"no reply to start_desktop_oauth"};
  const std::optional<std::uint16_t> port = port_of_reply(*reply, ID);
  if (!port) return Failure{"unexpected reply: " + *reply};
  return *port;
}

bool is_event_line(std::string_view line) {
  return line.rfind(R"({"event":"desktop-oauth-callback","payload":{)", 0) ==
             0 &&
         line.find(R"("state":")" + std::string(STATE) + R"("}})") !=
             std::string_view::npos;
}

// Reads the attacker's figures once it has stopped, and reaps it; kills it
// when it does not report and leave in time.
FloodFigures end_attacker(ChildProcess attacker, int stop_fd, int result_fd) {
  constexpr std::chrono::seconds PATIENCE{10};
  ::close(stop_fd);
  FloodFigures figures;
  bool got = false;
  if (wait_ready(result_fd, POLLIN, Clock::now() + PATIENCE)) {
    got = ::read(result_fd, &figures, sizeof figures) ==
          static_cast<ssize_t>(sizeof figures);
  }
  ::close(result_fd);
  if (got) {
    // It leaves right after its report.
    wait_exit(attacker, Clock::now() + PATIENCE);
  } else {
    figures = FloodFigures{};
  }
  return figures;  // `attacker` is killed here unless it has been reaped
}

std::string per_second(double count, double seconds) {
  const double rate = seconds > 0 ? count / seconds : 0;
  char text[32];
  if (rate >= 1e6) {
    std::snprintf(text, sizeof text, "%.1fM", rate / 1e6);
  } else if (rate >= 1e4) {
    std::snprintf(text, sizeof text, "%.0fk", rate / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.0f", rate);
  }
  return text;
}

}  // namespace

std::span<const Scenario> all_scenarios() { return SCENARIOS; }

const Scenario* find_scenario(std::string_view key) {
  for (const Scenario& scenario : SCENARIOS) {
    if (scenario.key == key) return &scenario;
  }
  return nullptr;
}

double quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const auto rank = static_cast<std::size_t>(
      std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

std::string flood_rate(Flood flood, const FloodFigures& figures) {
  std::string text =
      per_second(static_cast<double>(figures.connections), figures.seconds) +
      " conn/s";
  if (flood == Flood::PIPELINE || flood == Flood::STALLED_HEAD ||
      flood == Flood::SHORT_BODY || flood == Flood::CHURN) {
    text += ", " +
            per_second(static_cast<double>(figures.requests), figures.seconds) +
            " req/s";
  }
  if (flood != Flood::SILENT) {
    text += ", " +
            per_second(static_cast<double>(figures.bytes), figures.seconds) +
            " B/s";
  }
  return text;
}

Result<ScenarioFigures> run_scenario(const Scenario& scenario,
                                     const RunOptions& options) {
  ::signal(SIGPIPE, SIG_IGN);
  Result<ChildProcess> spawned =
      start_child(options.binary.c_str(),
                  ChildOptions{.descriptor_limit = scenario.descriptor_limit});
  if (!spawned.ok()) return Failure{spawned.error()};
  ChildProcess native = std::move(spawned).value();
  Result<std::uint16_t> port = open_session(native, STATE);
  if (!port.ok()) return Failure{port.error()};

  int stop[2];
  int result[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) {
    return Failure{"pipe: " + errno_text(errno)};
  }
  if (::pipe2(result, O_CLOEXEC) != 0) {
    ::close(stop[0]);
    ::close(stop[1]);
    return Failure{"pipe: " + errno_text(errno)};
  }
  const std::size_t connections = std::max<std::size_t>(
      1, static_cast<std::size_t>(std::lround(
             static_cast<double>(scenario.connections) * options.load)));
  ChildProcess attacker;
  attacker.pid = ::fork();
  if (attacker.pid < 0) {
    for (int fd : {stop[0], stop[1], result[0], result[1]}) ::close(fd);
    return Failure{"fork: " + errno_text(errno)};
  }
  if (attacker.pid == 0) {
    // The attacking process: floods until the stop pipe closes, reports
    // and leaves without running the parent's destructors.
    ::close(stop[1]);
    ::close(result[0]);
    ::close(native.stdin_fd);
    ::close(native.stdout_fd);
    const FloodFigures figures =
        run_flood(scenario.flood, port.value(), connections, stop[0]);
    const ssize_t written = ::write(result[1], &figures, sizeof figures);
    ::_exit(written == static_cast<ssize_t>(sizeof figures) ? 0 : 1);
  }
  ::close(stop[0]);
  ::close(result[1]);

  std::this_thread::sleep_for(options.warm_up);
  ScenarioFigures figures;
  TrySettings settings{port.value(), scenario.connect_gap, scenario.body_gap,
                       options.try_timeout};
  const std::string refused_body = callback_posting(OTHER_STATE);
  const Clock::time_point end = Clock::now() + options.duration;
  while (Clock::now() < end) {
    TryOutcome outcome = browser_try(settings, refused_body, 400);
    ++figures.tries;
    if (outcome.answered) {
      ++figures.answered;
      figures.latencies.push_back(outcome.milliseconds);
    } else if (figures.failures.size() < FAILURES_KEPT) {
      figures.failures.push_back(std::move(outcome.failure));
    }
    std::this_thread::sleep_for(options.try_pause);
  }
  std::sort(figures.latencies.begin(), figures.latencies.end());

  if (scenario.descriptor_limit > 0) {
    Result<std::uint16_t> second = open_session(native, OTHER_STATE);
    figures.second_session =
        second.ok() ? "opened on port " + std::to_string(second.value())
                    : second.error();
  }

  const std::string correct_body = callback_posting(STATE);
  // A listener that answers nothing would otherwise take FINAL_TRIES
  // time-outs here.
  const Clock::time_point final_end = Clock::now() + 2 * options.try_timeout;
  for (std::size_t attempt = 1;
       attempt <= FINAL_TRIES && (attempt == 1 || Clock::now() < final_end);
       ++attempt) {
    TryOutcome outcome = browser_try(settings, correct_body, 200);
    if (!outcome.answered && figures.failures.size() < FAILURES_KEPT) {
      figures.failures.push_back("correct callback: " + outcome.failure);
    }
    const std::optional<std::string> line = read_line(
        native, Clock::now() + (outcome.answered ? std::chrono::seconds(5)
                                                 : milliseconds(200)));
    if (line && is_event_line(*line)) {
      figures.event_after = attempt;
      break;
    }
    if (line) {
      figures.failures.push_back("unexpected output: " + *line);
      break;
    }
  }
  figures.flood = end_attacker(std::move(attacker), stop[1], result[0]);
  return figures;
}

}  // namespace zelto::attack
