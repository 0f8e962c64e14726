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
#include <deque>
#include <optional>
#include <thread>
#include <utility>

#include "browser_client.h"
#include "flood.h"
#include "session.h"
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

constexpr std::array<Scenario, 16> FIRST_SCENARIOS = {{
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
    // Three times the process's byte budget of bodies, held by sessions
    // other than the browser's, while loops of small requests take and give
    // back read buffers on every I/O thread: the browser's head finds the
    // budget spent.
    {.key = "budget",
     .name = "3 other sessions, each 64 stalled 1 MiB bodies and 200 "
             "keep-alive GET loops; browser GET / alone",
     .flood = Flood::SHORT_BODY,
     .connections = 64,
     .flooded_sessions = 3,
     .beside = Flood::KEEP_ALIVE,
     .beside_connections = 200,
     .browse = Browse::PAGE},
}};

// The classes that each run with every one of BODY_GAPS. The keep-alive
// floods and the floods of bodies due hold more connections than the
// listener's cap of 512, the silent ones about four of its caps; each is
// opened again as soon as it closes.
struct GappedClass {
  std::string_view key;
  std::string_view name;
  Flood flood = Flood::NONE;
  std::size_t connections = 0;
  // Above 0, run_scenario also tries to open a second session under the flood.
  unsigned descriptor_limit = 0;
  Source source = Source::LOOPBACK;
  bool browser_ipv6 = false;
};

constexpr std::array<GappedClass, 10> GAPPED_CLASSES = {{
    {"keepalive", "600 keep-alive connections looping GET / and the logo",
     Flood::KEEP_ALIVE, 600},
    {"spread", "600 keep-alive GET loops from 127.0.0.2 to 127.0.0.254",
     Flood::KEEP_ALIVE, 600, 0, Source::SPREAD},
    {"v6flood", "600 keep-alive GET loops over [::1], browser over 127.0.0.1",
     Flood::KEEP_ALIVE, 600, 0, Source::IPV6},
    {"v6browser", "600 keep-alive GET loops over 127.0.0.1, browser over [::1]",
     Flood::KEEP_ALIVE, 600, 0, Source::LOOPBACK, true},
    {"stalled600", "600 stalled callback heads", Flood::STALLED_HEAD, 600},
    {"paced", "600 callback bodies, each 8 KiB every 250 ms", Flood::PACED_BODY,
     600},
    {"silent2000", "2000 silent connections, each reopened when closed",
     Flood::SILENT, 2000},
    {"fd64", "64 descriptors, 2000 silent connections", Flood::SILENT, 2000,
     64},
    {"fd256", "256 descriptors, 2000 silent connections", Flood::SILENT, 2000,
     256},
    {"fd1024", "1024 descriptors, 2000 silent connections", Flood::SILENT, 2000,
     1024},
}};

// The preconnect classes, each run with every one of CONNECT_GAPS and the
// callback's body at once: floods of the session's own callback heads,
// past the listener's cap of 512, that the room keeps only up to its
// bodies due.
struct PreconnectClass {
  std::string_view key;
  std::string_view name;
  Flood flood = Flood::NONE;
  std::size_t connections = 0;
};

constexpr std::array<PreconnectClass, 3> PRECONNECT_CLASSES = {{
    {"prestalled", "600 stalled callback heads", Flood::STALLED_HEAD, 600},
    {"predrip", "600 dripping callback bodies", Flood::DRIP, 600},
    {"prepaced", "600 callback bodies, each 8 KiB every 250 ms",
     Flood::PACED_BODY, 600},
}};

// Every scenario: the first ones, then each gapped class with each gap,
// then each preconnect class with each connect gap.
// Built once; the keys and names it makes live as long as the process.
const std::vector<Scenario>& scenario_table() {
  static const std::vector<Scenario> TABLE = [] {
    static std::deque<std::string> texts;
    std::vector<Scenario> scenarios(FIRST_SCENARIOS.begin(),
                                    FIRST_SCENARIOS.end());
    for (const GappedClass& c : GAPPED_CLASSES) {
      for (int gap : BODY_GAPS) {
        const std::string& key =
            texts.emplace_back(std::string(c.key) + "@" + std::to_string(gap));
        const std::string& name = texts.emplace_back(
            std::string(c.name) +
            (gap == 0 ? std::string(", body at once")
                      : ", body " + std::to_string(gap) + " ms later"));
        scenarios.push_back(Scenario{.key = key,
                                     .name = name,
                                     .flood = c.flood,
                                     .connections = c.connections,
                                     .body_gap = milliseconds(gap),
                                     .descriptor_limit = c.descriptor_limit,
                                     .source = c.source,
                                     .browser_ipv6 = c.browser_ipv6});
      }
    }
    for (const PreconnectClass& c : PRECONNECT_CLASSES) {
      for (int gap : CONNECT_GAPS) {
        const std::string& key =
            texts.emplace_back(std::string(c.key) + "+" + std::to_string(gap));
        const std::string& name =
            texts.emplace_back(std::string(c.name) + ", request " +
                               std::to_string(gap) + " ms after connect");
        scenarios.push_back(Scenario{.key = key,
                                     .name = name,
                                     .flood = c.flood,
                                     .connections = c.connections,
                                     .connect_gap = milliseconds(gap)});
      }
    }
    return scenarios;
  }();
  return TABLE;
}

// A running attacking process: closing `stop_fd` stops it, and it then
// writes its FloodFigures to `result_fd`. Owns the process (killed and
// reaped when dropped) and both descriptors.
struct Attacker {
  ChildProcess process;
  int stop_fd = -1;
  int result_fd = -1;

  Attacker() = default;
  Attacker(Attacker&& other) noexcept
      : process(std::move(other.process)),
        stop_fd(std::exchange(other.stop_fd, -1)),
        result_fd(std::exchange(other.result_fd, -1)) {}
  Attacker& operator=(Attacker&&) = delete;
  Attacker(const Attacker&) = delete;
  Attacker& operator=(const Attacker&) = delete;
  ~Attacker() {
    close_fd(stop_fd);
    close_fd(result_fd);
  }
};

// Forks the process that floods `port` with `flood` from the scenario's
// source, with `connections` at most `rate` new ones a second (0: no
// limit). A failure when the pipes or the fork cannot be made. The forked
// process closes `native`'s descriptors and the pipes of the `running`
// attackers, whose stop pipes would otherwise not close while it lives,
// floods until its own stop pipe closes, reports and leaves without
// running this process's destructors.
Result<Attacker> start_attacker(const Scenario& scenario, Flood flood,
                                std::uint16_t port, std::size_t connections,
                                double rate, ChildProcess& native,
                                const std::vector<Attacker>& running) {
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
  Attacker attacker;
  attacker.process.pid = ::fork();
  if (attacker.process.pid < 0) {
    for (int fd : {stop[0], stop[1], result[0], result[1]}) ::close(fd);
    return Failure{"fork: " + errno_text(errno)};
  }
  if (attacker.process.pid == 0) {
    ::close(stop[1]);
    ::close(result[0]);
    ::close(native.stdin_fd);
    ::close(native.stdout_fd);
    for (const Attacker& other : running) {
      ::close(other.stop_fd);
      ::close(other.result_fd);
    }
    const FloodFigures figures =
        run_flood(flood, scenario.source, port, connections, rate, stop[0]);
    const ssize_t written = ::write(result[1], &figures, sizeof figures);
    ::_exit(written == static_cast<ssize_t>(sizeof figures) ? 0 : 1);
  }
  ::close(stop[0]);
  ::close(result[1]);
  attacker.stop_fd = stop[1];
  attacker.result_fd = result[0];
  return attacker;
}

// Stops the attacker, reads its figures and reaps it; kills it when it
// does not report and leave in time. Once this returns, its connections
// are closed.
FloodFigures end_attacker(Attacker attacker) {
  constexpr std::chrono::seconds PATIENCE{10};
  close_fd(attacker.stop_fd);
  FloodFigures figures;
  bool got = false;
  if (wait_ready(attacker.result_fd, POLLIN, Clock::now() + PATIENCE)) {
    got = ::read(attacker.result_fd, &figures, sizeof figures) ==
          static_cast<ssize_t>(sizeof figures);
  }
  if (got) {
    // It leaves right after its report.
    wait_exit(attacker.process, Clock::now() + PATIENCE);
  } else {
    figures = FloodFigures{};
  }
  return figures;  // the attacker is killed here unless it has been reaped
}

// Sends the one correct callback, up to FINAL_TRIES times, until its event
// line comes; sets `event_after`, and keeps the failures.
void sign_in(ChildProcess& native, const TrySettings& settings,
             const RunOptions& options, ScenarioFigures& figures) {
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
    if (line && is_event_line(*line, STATE)) {
      figures.event_after = attempt;
      return;
    }
    if (line) {
      figures.failures.push_back("unexpected output: " + *line);
      return;
    }
  }
}

// Shortens a rate for the report: in 2 seconds, 3,000,000 gives "1.5M", 30,000 gives "15k" and
// 9,000 gives "4500". With no time measured, as when the flood never reported, the rate is 0.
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

std::span<const Scenario> all_scenarios() { return scenario_table(); }

std::vector<const Scenario*> find_scenarios(std::string_view key) {
  std::vector<const Scenario*> found;
  for (const Scenario& scenario : scenario_table()) {
    const std::string_view other = scenario.key;
    if (other == key ||
        (other.size() > key.size() && other.substr(0, key.size()) == key &&
         (other[key.size()] == '@' || other[key.size()] == '+'))) {
      found.push_back(&scenario);
    }
  }
  return found;
}

// Nearest rank, with no interpolation: of ten values, q = 0.5 gives rank 5, the element at index
// 4. The clamp lets q = 0 give the smallest value. The input must be in ascending order; an empty
// one gives 0.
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
      flood == Flood::SHORT_BODY || flood == Flood::CHURN ||
      flood == Flood::KEEP_ALIVE || flood == Flood::PACED_BODY) {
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

std::string milliseconds_text(double milliseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", milliseconds);
  return text;
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", seconds);
  return text;
}

// The connections of `count` scaled by the load, at least one.
std::size_t scaled(std::size_t count, double load) {
  return std::max<std::size_t>(
      1,
      static_cast<std::size_t>(std::lround(static_cast<double>(count) * load)));
}

// Starts `options.attackers` attackers, each a process for every one of
// `ports` and of the scenario's floods, or none when one cannot be started.
Result<std::vector<Attacker>> start_attackers(
    const Scenario& scenario, const std::vector<std::uint16_t>& ports,
    const RunOptions& options, ChildProcess& native) {
  struct Part {
    Flood flood;
    std::size_t connections;
  };
  std::vector<Part> parts = {
      {scenario.flood, scaled(scenario.connections, options.load)}};
  if (scenario.beside != Flood::NONE) {
    parts.push_back(
        {scenario.beside, scaled(scenario.beside_connections, options.load)});
  }
  const double rate =
      options.rate / static_cast<double>(parts.size() * ports.size());
  std::vector<Attacker> started;
  for (std::size_t i = 0; i < std::max<std::size_t>(1, options.attackers);
       ++i) {
    for (std::uint16_t port : ports) {
      for (const Part& part : parts) {
        Result<Attacker> attacker =
            start_attacker(scenario, part.flood, port, part.connections, rate,
                           native, started);
        if (!attacker.ok()) {
          for (Attacker& running : started) end_attacker(std::move(running));
          return Failure{attacker.error()};
        }
        started.push_back(std::move(attacker).value());
      }
    }
  }
  return started;
}

// The ports the scenario floods: those of sessions of their own, opened
// beside the browser's, or the browser's.
Result<std::vector<std::uint16_t>> flooded_ports(const Scenario& scenario,
                                                 std::uint16_t browser_port,
                                                 ChildProcess& native) {
  if (scenario.flooded_sessions == 0) {
    return std::vector<std::uint16_t>{browser_port};
  }
  std::vector<std::uint16_t> ports;
  for (std::size_t s = 0; s < scenario.flooded_sessions; ++s) {
    char state[48];
    std::snprintf(state, sizeof state, "00000000-5555-4000-8000-%012zx", s);
    Result<std::uint16_t> port = open_session(native, state);
    if (!port.ok()) return Failure{port.error()};
    ports.push_back(port.value());
  }
  return ports;
}

// One try of the browser as the scenario says; the callback it posts is
// `callback_body`, refused with 400.
TryOutcome scenario_try(const Scenario& scenario, const TrySettings& settings,
                        std::string_view callback_body) {
  return scenario.browse == Browse::PAGE
             ? page_try(settings)
             : browser_try(settings, callback_body, 400);
}

// Ends them all: their figures added up, over the longest run.
FloodFigures end_attackers(std::vector<Attacker> attackers) {
  FloodFigures total;
  for (Attacker& attacker : attackers) {
    const FloodFigures figures = end_attacker(std::move(attacker));
    total.seconds = std::max(total.seconds, figures.seconds);
    total.connections += figures.connections;
    total.requests += figures.requests;
    total.bytes += figures.bytes;
  }
  return total;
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
  Result<std::vector<std::uint16_t>> ports =
      flooded_ports(scenario, port.value(), native);
  if (!ports.ok()) return Failure{ports.error()};

  Result<std::vector<Attacker>> attacker =
      start_attackers(scenario, ports.value(), options, native);
  if (!attacker.ok()) return Failure{attacker.error()};

  std::this_thread::sleep_for(options.warm_up);
  ScenarioFigures figures;
  TrySettings settings{port.value(), scenario.browser_ipv6,
                       scenario.connect_gap, scenario.body_gap,
                       options.try_timeout};
  const std::string refused_body = callback_posting(OTHER_STATE);
  const Clock::time_point end = Clock::now() + options.duration;
  while (Clock::now() < end) {
    TryOutcome outcome = scenario_try(scenario, settings, refused_body);
    ++figures.tries;
    if (outcome.cut) ++figures.cut;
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

  // The flood ends: the process must fall idle and the session serve.
  figures.flood = end_attackers(std::move(attacker).value());
  const Clock::time_point flood_end = Clock::now();
  TryOutcome after = scenario_try(scenario, settings, refused_body);
  figures.answered_after_flood = after.answered;
  figures.after_flood_ms = after.milliseconds;
  figures.after_flood_failure = std::move(after.failure);
  std::this_thread::sleep_until(flood_end + options.settle);
  figures.cpu_after_flood_seconds =
      cpu_seconds_over(native.pid, options.idle_window).value_or(-1);
  TryOutcome page = page_try(settings);
  figures.served_after_flood = page.answered;
  figures.served_failure = std::move(page.failure);

  if (options.sign_in_after_flood) {
    sign_in(native, settings, options, figures);
    return figures;
  }
  Result<std::vector<Attacker>> again =
      start_attackers(scenario, ports.value(), options, native);
  if (!again.ok()) return Failure{again.error()};
  std::this_thread::sleep_for(options.warm_up);
  sign_in(native, settings, options, figures);
  figures.sign_in_flood = end_attackers(std::move(again).value());
  return figures;
}

}  // namespace zelto::attack
