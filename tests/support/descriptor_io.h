// Waits, writes and reads on one descriptor with a deadline, lines taken
// from what was read, and errno as text: what the tests' child processes
// and loopback clients share. Test code only; nothing here starts a thread.
//
// Threads: any thread; the routines keep no state, and a descriptor or
// buffer passed in is the caller's, used by one thread at a time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zelto {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Closes `fd` unless it is -1, and sets it to -1.
void close_fd(int& fd);

// Waits until `fd` is ready for `events` (poll's); false at the deadline or
// on a poll error.
bool wait_ready(int fd, short events, Deadline deadline);

// Writes all of `bytes` to the non-blocking `fd`. False when the peer
// closed, or on another error, or at the deadline.
bool write_all(int fd, std::string_view bytes, Deadline deadline);

// Reads once from `fd`, which poll has found readable, and appends the
// bytes to `into`. False at end of input or on an error.
bool read_available(int fd, std::string& into);

// Removes the first whole line from `unread` and returns it without its
// "\n"; nullopt, with `unread` unchanged, when it holds no "\n".
std::optional<std::string> take_line(std::string& unread);

// The system's text for an errno value; unlike strerror, safe on any
// thread.
std::string errno_text(int error);

}  // namespace zelto
