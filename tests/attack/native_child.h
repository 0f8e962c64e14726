// The binary under attack as a child process: its standard input and
// output behind pipes, its standard error passed through, and optionally a
// descriptor limit set before it starts.
//
// A NativeChild belongs to one thread; it kills and reaps its child when
// it is destroyed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace zelto::attack {

using Clock = std::chrono::steady_clock;

struct NativeChild {
  pid_t pid = -1;
  int input = -1;      // write end of the child's standard input
  int output = -1;     // read end of the child's standard output
  std::string unread;  // output read but not yet taken as lines

  NativeChild() = default;
  NativeChild(NativeChild&& other) noexcept
      : pid(std::exchange(other.pid, -1)),
        input(std::exchange(other.input, -1)),
        output(std::exchange(other.output, -1)),
        unread(std::move(other.unread)) {}
  NativeChild& operator=(NativeChild&&) = delete;
  NativeChild(const NativeChild&) = delete;
  NativeChild& operator=(const NativeChild&) = delete;
  ~NativeChild();
};

// Starts `binary` with no arguments. With a `descriptor_limit` above 0 its
// RLIMIT_NOFILE is set to that, soft and hard, before it runs. A failure
// when the pipes or the fork cannot be made; a binary that cannot be run
// shows as a child whose output ends at once.
Result<NativeChild> spawn_native(const std::string& binary,
                                 unsigned descriptor_limit);

// The next line of standard output without its "\n"; nullopt when output
// ended or the deadline passed first.
std::optional<std::string> next_line(NativeChild& child,
                                     Clock::time_point deadline);

// Sends a start_desktop_oauth command for provider "google", `state` and a
// test configuration, and returns the port of its sign-in URL; a failure
// with the reply (or its absence) otherwise.
Result<std::uint16_t> open_session(NativeChild& child, std::string_view state);

}  // namespace zelto::attack
