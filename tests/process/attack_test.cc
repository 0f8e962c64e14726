// The browser under attack: each hostile-client class of tests/attack runs
// for a few seconds against the built binary while the browser-like client
// tries again and again. Every try must be answered, or nearly, within a
// generous bound, and the one correct callback at the end must yield its
// event line. The floods that turn the listener's cap over are held to a
// bound on the p95 of a try as well; the load figures belong to the
// zelto_attack tool.
//
// Memory comes back: ten sessions side by side, each flooded with a cap of
// connections that send nearly a whole maximal request head and never end
// it, then completed one after another; a few rounds in one process. After
// each round the binary's resident memory must be back near its idle
// figure. A listener that bounds only its own bytes and keeps what it freed
// stayed hundreds of MiB above idle, more after each round. Linux-only
// (/proc), and not under the sanitizers, whose shadow memory and quarantine
// make the figure say nothing about the program.
//
// Linux-only, like the tool, and built with -DZELTO_LOCKOUT_TESTS=ON. These
// tests load the machine, so CTest runs them one at a time (RUN_SERIAL).
#include "attack.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"

#include "memory_flood.h"

// The presets that build with AddressSanitizer build with
// UndefinedBehaviorSanitizer too.
#if defined(__SANITIZE_ADDRESS__)
#define ZELTO_SANITIZED 1
#define ZELTO_UNDEFINED_SANITIZER 1
#elif defined(__SANITIZE_THREAD__)
#define ZELTO_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELTO_SANITIZED 1
#define ZELTO_UNDEFINED_SANITIZER 1
#elif __has_feature(thread_sanitizer)
#define ZELTO_SANITIZED 1
#endif
#endif

namespace zelto::attack {
namespace {

using std::chrono::milliseconds;

// Under the sanitizers both the binary and the attacker run several times
// slower: the tries get more time, the floods keep their sizes, since the
// sizes are what goes past the listener's caps.
#ifdef ZELTO_SANITIZED
constexpr milliseconds TRY_TIMEOUT{15'000};
#else
constexpr milliseconds TRY_TIMEOUT{5'000};
#endif

// Tries that may go unanswered: one in ten, and at least one, since the
// sanitizer builds make only a dozen tries in a run under some floods. A
// listener that makes room by progress answers all of them; one that
// closes silent connections first answered none to two in five under
// every class, once its request comes 10 ms after its connect.
std::size_t unanswered_allowed(std::size_t tries) {
  return std::max<std::size_t>(1, tries / 10);
}

// The floods that turn the listener's cap over faster than the browser's
// own steps, with its callback's body at once, 10 ms and 50 ms after its
// head. The browser must be answered in 99 % of its tries within a p95 of
// 50 ms: here one try in fifty, and at least one, may go unanswered, and
// the p95 may reach three times the mark, for a loaded two-core machine. A
// listener that closes the connection longest without progress, which a
// request waiting for its body soon is, answered a quarter of the tries at
// most once the body came 50 ms after its head; one that refused the
// arriving connection while every place held a body due lost 15 % to 99 %
// of them under the stalled and the paced bodies.
std::size_t unanswered_allowed_in_fair_room(std::size_t tries) {
  return std::max<std::size_t>(1, tries / 50);
}
#ifndef ZELTO_SANITIZED
constexpr double FAIR_ROOM_P95_MS = 150;
#endif

struct AttackCase {
  std::string_view name;
  std::vector<std::string_view> keys;  // scenarios of attack.h, run in turn
  // Run only where nothing slows the binary down: a browser that waits
  // 10 ms before its request while silent connections are replaced as
  // fast as they are accepted is the longest without progress once the
  // listener accepts more than its cap in 10 ms, which depends on the
  // speed of the binary, not on its rule.
  std::vector<std::string_view> unsanitized_keys = {};
  // Held to the marks of the fair room (above) rather than to
  // unanswered_allowed.
  bool fair_room = false;
  // A flood of callback bodies due, which the room keeps only up to a
  // quarter of its places; see outran_the_body_gap().
  bool bodies_due = false;
};

// The bodies due the listener keeps, the program's default (a quarter of
// its 512 places).
constexpr double MAX_BODIES = 128;

// Whether a flood of bodies due ran faster than the room promises to keep
// the browser's body when it comes after its head. Past the bodies kept,
// the one asked longest ago goes first, so the browser's outlives at least
// MAX_BODIES new callbacks, and at most a cap of them: a flood that brings
// MAX_BODIES within the gap may reach it before it comes (at 50 ms, 2,560
// connections a second; server.h). Then only the event line is held; under
// that rate, and with the body at once, the tries are held to
// unanswered_allowed, since a browser whose request is late after its
// connect, as on a loaded machine, is a silent connection to the room and
// goes before the flood's requests.
bool outran_the_body_gap(const Scenario& scenario, const FloodFigures& flood) {
  if (scenario.body_gap.count() == 0 || flood.seconds <= 0) return false;
  const double rate = static_cast<double>(flood.connections) / flood.seconds;
  return rate * static_cast<double>(scenario.body_gap.count()) / 1000 >=
         MAX_BODIES;
}

std::vector<std::string_view> keys_to_run(const AttackCase& test) {
  std::vector<std::string_view> keys = test.keys;
#ifndef ZELTO_SANITIZED
  keys.insert(keys.end(), test.unsanitized_keys.begin(),
              test.unsanitized_keys.end());
#endif
  return keys;
}

// Test names show the case's name, not its bytes. GoogleTest looks for
// this name.
// NOLINTNEXTLINE(readability-identifier-naming)
void PrintTo(const AttackCase& test, std::ostream* out) { *out << test.name; }

class BrowserUnderAttack : public ::testing::TestWithParam<AttackCase> {};

TEST_P(BrowserUnderAttack, IsAnsweredAndSignsIn) {
  std::vector<const Scenario*> scenarios;
  for (std::string_view key : keys_to_run(GetParam())) {
    const std::vector<const Scenario*> found = find_scenarios(key);
    ASSERT_FALSE(found.empty()) << key;
    scenarios.insert(scenarios.end(), found.begin(), found.end());
  }
  const bool fair_room = GetParam().fair_room;
  for (const Scenario* scenario : scenarios) {
    SCOPED_TRACE(std::string(scenario->name));
#ifdef ZELTO_UNDEFINED_SANITIZER
    // UndefinedBehaviorSanitizer's type check opens a pipe to probe memory;
    // with no descriptor left it reports a false "invalid vptr" and stops
    // the binary.
    if (scenario->descriptor_limit > 0) {
      GTEST_SKIP() << "a descriptor limit defeats UndefinedBehaviorSanitizer";
    }
#endif
    RunOptions options;
    options.binary = ZELTO_BINARY;
    options.duration = milliseconds(2'000);
    options.try_timeout = TRY_TIMEOUT;
    Result<ScenarioFigures> run = run_scenario(*scenario, options);
    ASSERT_TRUE(run.ok()) << run.error();
    const ScenarioFigures& figures = run.value();
    const double p95 = quantile(figures.latencies, 0.95);
    std::printf(
        "%.*s: %zu of %zu tries answered, p50 %.1f ms, p95 %.1f ms, max %.1f "
        "ms; %s\n",
        static_cast<int>(scenario->name.size()), scenario->name.data(),
        figures.answered, figures.tries, quantile(figures.latencies, 0.5), p95,
        figures.latencies.empty() ? 0.0 : figures.latencies.back(),
        flood_rate(scenario->flood, figures.flood).c_str());
    std::string failures;
    for (const std::string& failure : figures.failures) {
      failures += "\n  " + failure;
    }
    std::printf("%s%s", failures.c_str(), failures.empty() ? "" : "\n");
    EXPECT_GT(figures.flood.connections, 0u) << "the flood reached the port";
    ASSERT_GT(figures.tries, 0u);
    EXPECT_GT(figures.answered, 0u) << "first failures:" << failures;
    const bool outran =
        GetParam().bodies_due && outran_the_body_gap(*scenario, figures.flood);
    if (outran) {
      std::printf(
          "the flood outran the body's gap: only the event line "
          "is held\n");
    } else {
      EXPECT_LE(figures.tries - figures.answered,
                fair_room ? unanswered_allowed_in_fair_room(figures.tries)
                          : unanswered_allowed(figures.tries))
          << figures.answered << " of " << figures.tries
          << " tries answered; first failures:" << failures;
    }
#ifndef ZELTO_SANITIZED
    // Under the sanitizers the times say how slow the build is.
    if (fair_room) {
      EXPECT_LE(p95, FAIR_ROOM_P95_MS) << "p95 of the answered tries";
    }
#endif
    EXPECT_GT(figures.event_after, 0u)
        << "the correct callback yielded no event line:" << failures;
    if (scenario->descriptor_limit > 0) {
      // The flooded listener leaves descriptors for a new session's.
      EXPECT_EQ(figures.second_session.rfind("opened on port ", 0), 0u)
          << "a second session under the flood: " << figures.second_session;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Classes, BrowserUnderAttack,
    ::testing::Values(
        AttackCase{"PipeliningWithoutReading", {"A"}},
        AttackCase{"ShortBodies", {"B0", "B50"}},
        AttackCase{"StalledCallbackHeads", {"C0", "C1", "C10"}},
        AttackCase{"SilentFlood", {"silent"}, {"silent10"}},
        AttackCase{"SlowlorisHeads", {"slowloris"}, {"slowloris10"}},
        AttackCase{"DrippingBodies", {"drip"}, {"drip10"}},
        AttackCase{"ResetsMidHeadAndMidBody", {"churn"}, {"churn10"}},
        AttackCase{"FortyDescriptors", {"F"}},
        // Each of these keys stands for its class at every body gap.
        AttackCase{"KeepAliveLoops", {"keepalive"}, {}, true},
        AttackCase{"KeepAliveLoopsFromManySources", {"spread"}, {}, true},
        AttackCase{"KeepAliveLoopsOverIpv6", {"v6flood"}, {}, true},
        AttackCase{"BrowserOverIpv6", {"v6browser"}, {}, true},
        AttackCase{
            "StalledCallbackHeadsPastTheCap", {"stalled600"}, {}, false, true},
        AttackCase{"PacedCallbackBodies", {"paced"}, {}, false, true},
        AttackCase{"TwoThousandSilentReopened", {"silent2000"}, {}, true},
        AttackCase{"TwoThousandSilentIn64Descriptors", {"fd64"}, {}, true},
        AttackCase{"TwoThousandSilentIn256Descriptors", {"fd256"}, {}, true},
        AttackCase{"TwoThousandSilentIn1024Descriptors", {"fd1024"}, {}, true}),
    [](const ::testing::TestParamInfo<AttackCase>& param) {
      return std::string(param.param.name);
    });

constexpr std::size_t MIB = std::size_t{1024} * 1024;
// What the resident memory may stay above idle once the sessions have
// ended: what a process keeps of its heap and its threads' stacks.
constexpr std::size_t ABOVE_IDLE = 16 * MIB;

TEST(MemoryUnderFlood, ComesBackAfterEveryRound) {
#ifdef ZELTO_SANITIZED
  GTEST_SKIP() << "resident memory under a sanitizer says nothing here";
#endif
  MemoryFloodOptions options;
  options.binary = ZELTO_BINARY;
  options.rounds = 3;
  // The mark is 2 s after the last session has ended; one more second for
  // a loaded machine.
  options.settle = std::chrono::milliseconds(3'000);
  Result<MemoryFigures> run = run_memory_flood(options);
  ASSERT_TRUE(run.ok()) << run.error();
  const MemoryFigures& figures = run.value();
  ASSERT_EQ(figures.rounds.size(), options.rounds);
  for (std::size_t r = 0; r < figures.rounds.size(); ++r) {
    const MemoryRound& round = figures.rounds[r];
    SCOPED_TRACE("round " + std::to_string(r + 1));
    std::printf(
        "round %zu: idle %.1f MiB, peak %.1f MiB, %.1f MiB 3 s after; %zu "
        "flooding connections closed early\n",
        r + 1, static_cast<double>(figures.idle) / MIB,
        static_cast<double>(round.peak) / MIB,
        static_cast<double>(round.after) / MIB, round.closed_early);
    EXPECT_LE(round.after, figures.idle + ABOVE_IDLE)
        << "resident memory after the sessions ended: " << round.after / MIB
        << " MiB against " << figures.idle / MIB << " MiB idle";
  }
}

}  // namespace
}  // namespace zelto::attack
