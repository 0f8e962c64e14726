// The browser under attack: each hostile-client class of tests/attack runs
// for a few seconds against the built binary, at a stated rate of new
// connections below those the design promises to hold at, while the
// browser-like client tries again and again. 99 % of the tries must be
// answered within a generous bound; the floods that turn the listener's
// cap over are held to a bound on the p95 of a try as well. Once each
// flood ends, the browser must be answered at once, the binary fall idle
// within a second and go on serving the page, and the one correct
// callback at the end, under the same flood again, must yield its event
// line. Past the stated rate, the floods of the session's own callback
// bodies are held only to what still holds then: the session lives, no
// thread spins and the browser signs in once the flood ends. The load
// figures belong to the zelto_attack tool.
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
// slower: the tries get more time, and the floods a quarter of their rate;
// they keep their sizes, since the sizes are what goes past the
// listener's caps.
#ifdef ZELTO_SANITIZED
constexpr milliseconds TRY_TIMEOUT{15'000};
constexpr double SLOWER = 4;
#else
constexpr milliseconds TRY_TIMEOUT{5'000};
constexpr double SLOWER = 1;
#endif

// The new connections a second that every flood is held to, a stated
// rate below each that the design promises to hold at
// (docs/http-layer.md). A request sent with its connect, and a body with
// its head, hold at any rate. A request that follows its connect by g
// holds under a flood of silent connections, or of any connections taken
// in before their heads come, while it brings fewer than the listener's
// cap of 512 within g (5,120 a second for 100 ms); a body that follows its
// head by g holds under a flood of bodies due while it brings fewer than
// the 128 bodies kept within g (2,560 a second for 50 ms). A flood that
// reaches less than its stated rate, on a slow machine, stays within the
// promise all the same, so the verdict is the same on any machine.
constexpr double STATED_RATE = 2'000 / SLOWER;
// The burst of 10 ms that the attacker's pace allows, and rounding.
constexpr double RATE_SLACK = 1.05;

// Tries that may go unanswered: one in fifty, and at least one, since
// some classes make only a dozen tries in a run. A listener that makes
// room by progress answers all of them; one that closes silent
// connections first answered none to two in five under every class, once
// its request comes 10 ms after its connect; one that closed the
// connection longest without progress, which a request waiting for its
// body soon is, answered a quarter of the tries at most once the body came
// 50 ms after its head; one that refused the arriving connection while
// every place held a body due lost 15 % to 99 % of them under the stalled
// and the paced bodies; one that ranked a connection whose request had not
// come yet below the flood's bodies beyond those kept answered none of a
// browser that opens its connection 1 to 100 ms before it sends.
std::size_t unanswered_allowed(std::size_t tries) {
  return std::max<std::size_t>(1, tries / 50);
}
// The floods that turn the listener's cap over faster than the browser's
// own steps are held to a p95 of 50 ms as well, here three times that for
// a loaded two-core machine.
#ifndef ZELTO_SANITIZED
constexpr double FAIR_ROOM_P95_MS = 150;
#endif

// Once a flood has ended, the browser's next try is answered within
// this (its own pauses left out), the process has fallen idle again
// within SETTLE (a second, and as many more as the sanitizers slow the
// binary down: undoing a flood of large bodies, freeing them included,
// takes them that much longer), and in the second after that uses at most
// IDLE_CPU_SECONDS: the session's thread wakes once a second, the I/O
// threads not at all, and a thread that spins uses the whole second.
constexpr double AFTER_FLOOD_MS = 1'000 * SLOWER;
constexpr milliseconds SETTLE{static_cast<milliseconds::rep>(1'000 * SLOWER)};
constexpr double IDLE_CPU_SECONDS = 0.1;

struct AttackCase {
  std::string_view name;
  std::vector<std::string_view> keys;  // scenarios of attack.h, run in turn
  // Held to the p95 mark of the fair room (above).
  bool fair_room = false;
  // No try may be closed or reset before any byte of its reply: a head
  // is never cut for bytes, at any rate.
  bool none_cut = false;
  // How long the browser tries under each flood.
  milliseconds duration{2'000};
};

// Test names show the case's name, not its bytes. GoogleTest looks for
// this name.
// NOLINTNEXTLINE(readability-identifier-naming)
void PrintTo(const AttackCase& test, std::ostream* out) { *out << test.name; }

std::vector<const Scenario*> scenarios_of(const AttackCase& test) {
  std::vector<const Scenario*> scenarios;
  for (std::string_view key : test.keys) {
    const std::vector<const Scenario*> found = find_scenarios(key);
    EXPECT_FALSE(found.empty()) << key;
    scenarios.insert(scenarios.end(), found.begin(), found.end());
  }
  return scenarios;
}

double achieved_rate(const FloodFigures& flood) {
  return flood.seconds > 0
             ? static_cast<double>(flood.connections) / flood.seconds
             : 0;
}

// Prints what the browser got under the flood, and after it; returns the
// first failures, one a line.
std::string report(const Scenario& scenario, const ScenarioFigures& figures) {
  std::printf(
      "%.*s: %zu of %zu tries answered, %zu cut, p50 %.1f ms, p95 %.1f ms, "
      "max %.1f ms; %s. After the flood: a try in %s, %.2f s of processor "
      "time in the second after the next, the page %s\n",
      static_cast<int>(scenario.name.size()), scenario.name.data(),
      figures.answered, figures.tries, figures.cut,
      quantile(figures.latencies, 0.5), quantile(figures.latencies, 0.95),
      figures.latencies.empty() ? 0.0 : figures.latencies.back(),
      flood_rate(scenario.flood, figures.flood).c_str(),
      figures.answered_after_flood
          ? (milliseconds_text(figures.after_flood_ms) + " ms").c_str()
          : "none",
      figures.cpu_after_flood_seconds,
      figures.served_after_flood ? "served" : "not served");
  std::string failures;
  for (const std::string& failure : figures.failures) {
    failures += "\n  " + failure;
  }
  std::printf("%s%s", failures.c_str(), failures.empty() ? "" : "\n");
  return failures;
}

// What holds after every flood, at any rate: the browser is answered at
// once, no thread of the binary is busy, the session serves its page, and
// its correct callback yields the event line.
void expect_recovered(const ScenarioFigures& figures,
                      const std::string& failures) {
  EXPECT_TRUE(figures.answered_after_flood)
      << "the first try after the flood: " << figures.after_flood_failure;
  if (figures.answered_after_flood) {
    EXPECT_LE(figures.after_flood_ms, AFTER_FLOOD_MS)
        << "the first try after the flood";
  }
  EXPECT_GE(figures.cpu_after_flood_seconds, 0)
      << "the processor time of the binary could not be read";
  EXPECT_LT(figures.cpu_after_flood_seconds, IDLE_CPU_SECONDS)
      << "a thread of the binary is busy after the flood";
  EXPECT_TRUE(figures.served_after_flood)
      << "GET / after the flood: " << figures.served_failure;
  EXPECT_GT(figures.event_after, 0u)
      << "the correct callback yielded no event line:" << failures;
}

class BrowserUnderAttack : public ::testing::TestWithParam<AttackCase> {};

TEST_P(BrowserUnderAttack, IsAnsweredAndSignsIn) {
  const std::vector<const Scenario*> scenarios = scenarios_of(GetParam());
  ASSERT_FALSE(scenarios.empty());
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
    options.duration = GetParam().duration;
    options.try_timeout = TRY_TIMEOUT;
    options.rate = STATED_RATE;
    options.settle = SETTLE;
    Result<ScenarioFigures> run = run_scenario(*scenario, options);
    ASSERT_TRUE(run.ok()) << run.error();
    const ScenarioFigures& figures = run.value();
    std::printf("held to %.0f conn/s\n", STATED_RATE);
    const std::string failures = report(*scenario, figures);
    EXPECT_GT(figures.flood.connections, 0u) << "the flood reached the port";
    EXPECT_LE(achieved_rate(figures.flood), STATED_RATE * RATE_SLACK)
        << "the attacker kept to its stated rate";
    ASSERT_GT(figures.tries, 0u);
    EXPECT_LE(figures.tries - figures.answered,
              unanswered_allowed(figures.tries))
        << figures.answered << " of " << figures.tries
        << " tries answered; first failures:" << failures;
    if (GetParam().none_cut) {
      EXPECT_EQ(figures.cut, 0u)
          << figures.cut << " of " << figures.tries
          << " requests closed before any byte of a reply; first failures:"
          << failures;
    }
#ifndef ZELTO_SANITIZED
    // Under the sanitizers the times say how slow the build is.
    if (fair_room) {
      EXPECT_LE(quantile(figures.latencies, 0.95), FAIR_ROOM_P95_MS)
          << "p95 of the answered tries";
    }
#else
    (void)fair_room;
#endif
    expect_recovered(figures, failures);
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
        AttackCase{"SilentFlood", {"silent", "silent10"}},
        AttackCase{"SlowlorisHeads", {"slowloris", "slowloris10"}},
        AttackCase{"DrippingBodies", {"drip", "drip10"}},
        AttackCase{"ResetsMidHeadAndMidBody", {"churn", "churn10"}},
        AttackCase{"FortyDescriptors", {"F"}},
        // Each of these keys stands for its class at every body gap.
        AttackCase{"KeepAliveLoops", {"keepalive"}, true},
        AttackCase{"KeepAliveLoopsFromManySources", {"spread"}, true},
        AttackCase{"KeepAliveLoopsOverIpv6", {"v6flood"}, true},
        AttackCase{"BrowserOverIpv6", {"v6browser"}, true},
        AttackCase{"StalledCallbackHeadsPastTheCap", {"stalled600"}, true},
        AttackCase{"PacedCallbackBodies", {"paced"}, true},
        AttackCase{"TwoThousandSilentReopened", {"silent2000"}, true},
        AttackCase{"TwoThousandSilentIn64Descriptors", {"fd64"}, true},
        AttackCase{"TwoThousandSilentIn256Descriptors", {"fd256"}, true},
        AttackCase{"TwoThousandSilentIn1024Descriptors", {"fd1024"}, true},
        // And these for their class at every connect gap: the browser
        // opens its connection 1, 10 and 100 ms before it sends.
        AttackCase{"PreconnectUnderStalledCallbackHeads", {"prestalled"}, true},
        AttackCase{"PreconnectUnderDrippingBodies", {"predrip"}, true},
        AttackCase{"PreconnectUnderPacedBodies", {"prepaced"}, true},
        // The process's byte budget spent by other sessions' bodies. A
        // listener that cut a head short of bytes cut about 3 of the 460
        // tries of 10 s at this rate, and none in some runs of 2 s.
        AttackCase{"ByteBudgetSpentByOtherSessions",
                   {"budget"},
                   true,
                   true,
                   milliseconds(10'000)}),
    [](const ::testing::TestParamInfo<AttackCase>& param) {
      return std::string(param.param.name);
    });

// Past the stated rate, as fast as the attacker can: a flood of the
// session's own callback bodies due brings more than the bodies kept
// within the browser's gap between its head and its body, and may close
// the browser's body before it comes; the tries are not held then. What
// still holds: the session lives, no thread spins, and once the flood
// ends the browser is answered at once and signs in.
class BrowserPastTheStatedRate : public ::testing::TestWithParam<AttackCase> {};

TEST_P(BrowserPastTheStatedRate, SignsInOnceTheFloodEnds) {
  const std::vector<const Scenario*> scenarios = scenarios_of(GetParam());
  ASSERT_FALSE(scenarios.empty());
  for (const Scenario* scenario : scenarios) {
    SCOPED_TRACE(std::string(scenario->name));
    RunOptions options;
    options.binary = ZELTO_BINARY;
    options.duration = milliseconds(2'000);
    options.try_timeout = TRY_TIMEOUT;
    options.rate = 0;
    options.settle = SETTLE;
    options.sign_in_after_flood = true;
    Result<ScenarioFigures> run = run_scenario(*scenario, options);
    ASSERT_TRUE(run.ok()) << run.error();
    const ScenarioFigures& figures = run.value();
    std::printf("as fast as the attacker can\n");
    const std::string failures = report(*scenario, figures);
    EXPECT_GT(figures.flood.connections, 0u) << "the flood reached the port";
    expect_recovered(figures, failures);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Classes, BrowserPastTheStatedRate,
    ::testing::Values(AttackCase{"StalledCallbackHeads", {"stalled600"}},
                      AttackCase{"PacedCallbackBodies", {"paced"}}),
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
