// A program run as a child process behind pipes, for the process tests and
// the hostile-client tool: starting it, writing to its standard input,
// taking lines from its standard output with a deadline, and killing and
// reaping it. Test code only.
//
// Nothing here starts a thread, so a process that uses only this may fork
// afterwards and run ordinary code in the forked child (the hostile-client
// tool does). Every wait takes a deadline.
//
// Threads: a ChildProcess belongs to one thread at a time. The process
// tests' harness hands the read ends to a thread of its own, and then reads
// no lines through read_line here.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "support/descriptor_io.h"

namespace zelto {

struct ChildOptions {
  // Put the child's standard error behind a pipe too (stderr_fd); otherwise
  // it writes to this process's standard error.
  bool pipe_stderr = false;
  // RLIMIT_NOFILE of the child, soft and hard, set before it runs; 0
  // leaves it inherited.
  unsigned descriptor_limit = 0;
  // "NAME=VALUE" entries that the child's environment holds in place of
  // (or besides) this process's own.
  std::vector<std::string> environment{};
};

// One started child. Owns the child until it is reaped and every
// descriptor that is not -1; moving hands all of it on. A record that
// takes the pid of a plain fork, with no descriptors, owns that child the
// same way.
struct ChildProcess {
  pid_t pid = -1;
  int stdin_fd = -1;   // write end of its standard input, non-blocking
  int stdout_fd = -1;  // read end of its standard output
  int stderr_fd = -1;  // read end of its standard error, with pipe_stderr
  // Standard output read by read_line but not yet taken as lines.
  std::string unread;
  std::optional<int> wait_status;  // set once the child has been reaped

  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills the child with SIGKILL if it has not been reaped, reaps it, and
  // closes the descriptors still held.
  ~ChildProcess();
};

// Starts `binary` with no arguments, this process's environment (with the
// options' entries), SIGPIPE
// at its default disposition, an empty signal mask and, with a
// `descriptor_limit`, that limit. The pipes' ends kept here are
// close-on-exec: the child holds its own ends as 0, 1 and (with
// pipe_stderr) 2, and besides them only the descriptors of this process
// that are not close-on-exec. A failure with the reason when
// the pipes or the fork cannot be made, or the child cannot set its limit
// or run `binary`; the child is then reaped.
Result<ChildProcess> start_child(const char* binary, ChildOptions options);

// Kills the child with SIGKILL unless it has been reaped, and reaps it.
void end_child(ChildProcess& child);

// Waits for the child to exit; returns its wait status, nullopt at the
// deadline (the child then still runs).
std::optional<int> wait_exit(ChildProcess& child, Deadline deadline);

// The processor time, user and system over all its threads, that the
// running (or not yet reaped) process `pid` has used so far, in seconds:
// on Linux from /proc/PID/stat, in clock ticks (sysconf(_SC_CLK_TCK)).
// nullopt when it cannot be read, and on other systems.
std::optional<double> cpu_seconds(pid_t pid);

// The processor time that process `pid` uses over the next `window`, which
// this thread sleeps through; nullopt when it cannot be read.
std::optional<double> cpu_seconds_over(pid_t pid,
                                       std::chrono::milliseconds window);

// The next line of the child's standard output without its "\n"; nullopt
// when the output ended (stdout_fd is then closed) or the deadline passed
// before a whole line arrived (the part read stays in `unread`).
std::optional<std::string> read_line(ChildProcess& child, Deadline deadline);

}  // namespace zelto
