// Hostile local clients against a built zelto-native, and a browser-like
// client that measures what the browser gets meanwhile. Black-box: the
// binary is started as a child and reached only over its standard input
// and output and loopback TCP.
//
// Linux-only (epoll, fork, /dev/null): a test tool, never part of the
// product.
//
// Threads: every routine runs on the calling thread. run_scenario forks one
// attacking process per scenario, which it ends and reaps before it returns;
// call it from a process that runs no other threads at that moment.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zelto::attack {

// What the attacking process does with each of its connections. Every
// connection that the server closes is opened again at once, or as soon
// as the stated rate of new connections allows (RunOptions::rate).
enum class Flood {
  NONE,
  // Pipelines requests for the logo and never reads a reply.
  PIPELINE,
  // Sends a callback head with Content-Length 1048576, then the body 16
  // bytes short, and stalls.
  SHORT_BODY,
  // Sends a callback head with Content-Length 1000 and stops.
  STALLED_HEAD,
  // Connects and sends nothing.
  SILENT,
  // Sends a head a byte at a time that never ends.
  SLOWLORIS,
  // Sends a callback head, then its body a byte at a time.
  DRIP,
  // Opens, sends part of a head or part of a body, and resets.
  CHURN,
  // Sends a callback head with Content-Length 1048576, then 8 KiB of its
  // body every 250 ms.
  PACED_BODY,
  // Asks for the page (or, on every other connection, the logo), reads the
  // whole reply and asks again on the same connection, for ever.
  KEEP_ALIVE,
};

// Where the attacking process connects from.
enum class Source {
  LOOPBACK,  // 127.0.0.1
  // Each connection bound in turn to 127.0.0.2, 127.0.0.3 ... 127.0.0.254.
  SPREAD,
  IPV6,  // [::1]
};

// What the browser-like client does in each try.
enum class Browse {
  // Fetches the page and the logo and posts a callback (browser_try).
  SIGN_IN,
  // Asks for the page on a connection of its own (page_try).
  PAGE,
};

// One measured situation: a flood, and how the browser behaves under it.
struct Scenario {
  std::string_view key;  // short name for the command line
  std::string_view name;
  Flood flood = Flood::NONE;
  // The attacker's connections held at once.
  std::size_t connections = 0;
  // The browser's pause between its connect and its first request.
  std::chrono::milliseconds connect_gap{0};
  // The browser's pause between the callback's head and its body.
  std::chrono::milliseconds body_gap{0};
  // RLIMIT_NOFILE, soft and hard, of the binary; 0 leaves it inherited.
  unsigned descriptor_limit = 0;
  Source source = Source::LOOPBACK;
  // The browser connects over [::1] rather than 127.0.0.1.
  bool browser_ipv6 = false;
  // Sessions of their own, opened in the same process beside the
  // browser's, that the flood goes to instead; 0 floods the browser's.
  std::size_t flooded_sessions = 0;
  // A second flood beside the first, at the same ports, with connections
  // of its own.
  Flood beside = Flood::NONE;
  std::size_t beside_connections = 0;
  Browse browse = Browse::SIGN_IN;
};

// The body gaps that every class of the fair-room table runs with: the
// callback's body at once, 10 ms and 50 ms after its head. Their keys are
// the class's with "@" and the gap, "keepalive@50" say.
inline constexpr std::array<int, 3> BODY_GAPS = {0, 10, 50};

// The pauses between the browser's connect and its request that the
// preconnect classes run with: floods of the session's own callback heads
// past the cap, whose bodies stall, drip or come paced, while the browser
// opens its connection 1, 10 and 100 ms before it sends. Their keys are
// the class's with "+" and the pause, "prestalled+100" say.
inline constexpr std::array<int, 3> CONNECT_GAPS = {1, 10, 100};

// The classes of the attack table, in order.
std::span<const Scenario> all_scenarios();

// The scenarios whose key is `key`, or `key` with any "@GAP" or "+GAP";
// empty when there is none.
std::vector<const Scenario*> find_scenarios(std::string_view key);

struct RunOptions {
  std::string binary;
  // How long the browser tries under the flood.
  std::chrono::milliseconds duration{10'000};
  // How long the flood runs before the browser's first try.
  std::chrono::milliseconds warm_up{500};
  // A try that takes longer than this is not answered.
  std::chrono::milliseconds try_timeout{5'000};
  // The pause between two tries.
  std::chrono::milliseconds try_pause{20};
  // Scales the attacker's connections (at least one is kept).
  double load = 1.0;
  // New connections a second that an attacker starts at most, first ones
  // and reopenings alike; 0 for as fast as it can. An attacker of a
  // scenario with more than one port or flood runs a process for each,
  // which share the rate evenly.
  double rate = 0;
  // Attackers, each with the scenario's connections and rate: more than
  // one where one process's event loop is the limit.
  std::size_t attackers = 1;
  // When true, the correct callback at the end is sent after the flood
  // (below); otherwise under a second flood like the first, once the
  // session has been found idle and serving.
  bool sign_in_after_flood = false;
  // How long after the flood's end the process must have fallen idle, and
  // how long its processor time is measured then.
  std::chrono::milliseconds settle{1'000};
  std::chrono::milliseconds idle_window{1'000};
};

// What the attacking process reached.
struct FloodFigures {
  double seconds = 0;
  std::uint64_t connections = 0;  // connects completed
  std::uint64_t requests = 0;     // whole request heads sent
  std::uint64_t bytes = 0;        // bytes sent
};

struct ScenarioFigures {
  std::size_t tries = 0;
  std::size_t answered = 0;
  // Tries that the server closed or reset before any byte of a reply
  // came (TryOutcome::cut).
  std::size_t cut = 0;
  // Milliseconds of each answered try, ascending.
  std::vector<double> latencies;
  // The first few reasons that tries were not answered.
  std::vector<std::string> failures;
  // Tries of the one correct callback at the end before its event line
  // came; 0 when it never came.
  std::size_t event_after = 0;
  // Under a descriptor limit: the reply to a second start_desktop_oauth
  // sent while the flood still runs; empty when not tried.
  std::string second_session;
  // The browser's first try once the flood has ended, begun at its end:
  // whether it was answered, in how many milliseconds (its own pauses
  // left out), and why not.
  bool answered_after_flood = false;
  double after_flood_ms = 0;
  std::string after_flood_failure;
  // The processor time the binary used over `idle_window`, from `settle`
  // after the flood's end; negative when it could not be read.
  double cpu_after_flood_seconds = -1;
  // Whether a GET / with the session's Host was answered with 200 after
  // that; why not, if not.
  bool served_after_flood = false;
  std::string served_failure;
  // The flood under which the browser tried, and, unless the correct
  // callback came after it, the one under which that callback was sent.
  FloodFigures flood;
  FloodFigures sign_in_flood;
};

// Starts the binary, opens a session, floods it as `scenario` says and
// measures the browser-like client for `options.duration`. Then ends the
// flood and has the browser try once more at once, measures the binary's
// processor time over `idle_window` from `settle` after the flood's end,
// and asks for the page. Ends with one correct callback, under a second
// flood or after it (`sign_in_after_flood`), whose event line must reach
// standard output. A failure when the binary, the session or an attacking
// process cannot be started.
Result<ScenarioFigures> run_scenario(const Scenario& scenario,
                                     const RunOptions& options);

// The q-quantile (0 to 1) of ascending `sorted`; 0 when empty.
double quantile(const std::vector<double>& sorted, double q);

// The rate of the flood as text: connections/s and what else it sends.
std::string flood_rate(Flood flood, const FloodFigures& figures);

// Milliseconds and seconds as text with one and two decimals.
std::string milliseconds_text(double milliseconds);
std::string seconds_text(double seconds);

}  // namespace zelto::attack
