// The big-head flood: sessions side by side, each flooded with connections
// that send nearly a whole maximal request head and never end it, then
// completed one after another by a correct callback. What it measures is
// the binary's resident memory: idle, at the flood's peak, and a while
// after the last session has ended, round after round in one process.
//
// Linux-only: the resident memory is read from /proc.
//
// Threads: everything runs on the calling thread, which must own no other
// child that it waits for meanwhile.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "common/result.h"

namespace zelto::attack {

struct MemoryFloodOptions {
  std::string binary;
  std::size_t sessions = 10;
  // Flooding connections per session: the listener's cap.
  std::size_t connections = 512;
  // Bytes of each unfinished head: a little under the 64 KiB that gets a
  // 431, so that every one is kept.
  std::size_t head_bytes = std::size_t{64} * 1024 - 256;
  std::size_t rounds = 10;
  // When the resident memory is read after the last event line of a round.
  std::chrono::milliseconds settle{2'000};
};

struct MemoryRound {
  std::size_t peak = 0;   // the highest resident bytes seen in the round
  std::size_t after = 0;  // resident bytes `settle` after its last event
  // Flooding connections that the server closed before their session
  // ended.
  std::size_t closed_early = 0;
};

struct MemoryFigures {
  std::size_t idle = 0;  // resident bytes once started and answering
  std::vector<MemoryRound> rounds;
};

// Starts the binary and runs `options.rounds` rounds. A failure when the
// binary cannot be started, a session cannot be opened or flooded, or a
// session's correct callback yields no event line.
Result<MemoryFigures> run_memory_flood(const MemoryFloodOptions& options);

// The resident bytes of process `pid` now (VmRSS); 0 when unknown.
std::size_t resident_bytes(int pid);

}  // namespace zelto::attack
