// Memory comes back: ten sessions side by side, each flooded with a cap of
// connections that send nearly a whole maximal request head and never end
// it, then completed one after another; a few rounds in one process. After
// each round the binary's resident memory must be back near its idle
// figure. A listener that bounds only its own bytes and keeps what it freed
// stayed hundreds of MiB above idle, more after each round.
//
// Linux-only (/proc), and not under the sanitizers, whose shadow memory and
// quarantine make the figure say nothing about the program. Built with the
// lock-out tests and run one at a time like them: the flood sends 320 MiB.
#include "memory_flood.h"

#include <chrono>
#include <cstdio>

#include "gtest/gtest.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZELTO_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZELTO_UNDER_SANITIZER 1
#endif
#endif

namespace zelto::attack {
namespace {

constexpr std::size_t MIB = std::size_t{1024} * 1024;
// What the resident memory may stay above idle once the sessions have
// ended: what a process keeps of its heap and its threads' stacks.
constexpr std::size_t ABOVE_IDLE = 16 * MIB;

TEST(MemoryUnderFlood, ComesBackAfterEveryRound) {
#ifdef ZELTO_UNDER_SANITIZER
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
