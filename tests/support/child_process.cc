#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

// macOS's <unistd.h> does not declare it.
// NOLINTNEXTLINE(readability-redundant-declaration)
extern char** environ;

namespace zelto {
namespace {

// How long a forked child may take to set itself up and run the binary.
constexpr std::chrono::seconds START_TIME{10};

void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

// pipe2 would make both ends close-on-exec at once, but macOS lacks it.
bool make_pipe(int fds[2]) {
  if (::pipe(fds) != 0) return false;
  set_cloexec(fds[0]);
  set_cloexec(fds[1]);
  return true;
}

// The pipes of one start; the destructor closes every end still held.
struct StartPipes {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  // Carries a ChildFault from the child; closed by its exec.
  int report[2] = {-1, -1};

  StartPipes() = default;
  StartPipes(const StartPipes&) = delete;
  StartPipes& operator=(const StartPipes&) = delete;
  ~StartPipes() {
    for (int* ends : {in, out, err, report}) {
      close_fd(ends[0]);
      close_fd(ends[1]);
    }
  }
};

enum class ChildStep : int { DESCRIPTORS, SIGNALS, LIMIT, EXEC };

// What stopped the forked child before it ran the binary.
struct ChildFault {
  ChildStep step = ChildStep::EXEC;
  int error = 0;
};

const char* step_name(ChildStep step) {
  switch (step) {
    case ChildStep::DESCRIPTORS:
      return "dup2";
    case ChildStep::SIGNALS:
      return "signal set-up";
    case ChildStep::LIMIT:
      return "setrlimit";
    case ChildStep::EXEC:
      break;
  }
  return "exec";
}

// Everything the forked child needs, made before the fork: after it, the
// child of a process with other threads may only call async-signal-safe
// functions, so it allocates nothing.
struct ChildPlan {
  int stdin_from = -1;
  int stdout_to = -1;
  int stderr_to = -1;  // -1 keeps this process's standard error
  int report_to = -1;
  bool set_limit = false;
  rlimit limit{};
  struct sigaction default_action {};
  sigset_t empty_mask{};
  char* argv[2] = {nullptr, nullptr};
  char** envp = nullptr;
};

// `fd` as descriptor `target` of the child, without close-on-exec; dup2
// leaves the flag alone when the two are the same.
bool install(int fd, int target) {
  if (fd == target) return ::fcntl(target, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

[[noreturn]] void fail_in_child(const ChildPlan& plan, ChildStep step) {
  const ChildFault fault{step, errno};
  [[maybe_unused]] const ssize_t written =
      ::write(plan.report_to, &fault, sizeof fault);
  ::_exit(127);
}

// The forked child: set up as the plan says, then run the binary.
[[noreturn]] void run_child(const ChildPlan& plan) {
  if (!install(plan.stdin_from, STDIN_FILENO) ||
      !install(plan.stdout_to, STDOUT_FILENO) ||
      (plan.stderr_to >= 0 && !install(plan.stderr_to, STDERR_FILENO))) {
    fail_in_child(plan, ChildStep::DESCRIPTORS);
  }
  // The forked child has one thread: sigprocmask sets its mask, which
  // the exec keeps.
  if (::sigaction(SIGPIPE, &plan.default_action, nullptr) != 0 ||
      // NOLINTNEXTLINE(concurrency-mt-unsafe)
      ::sigprocmask(SIG_SETMASK, &plan.empty_mask, nullptr) != 0) {
    fail_in_child(plan, ChildStep::SIGNALS);
  }
  if (plan.set_limit && ::setrlimit(RLIMIT_NOFILE, &plan.limit) != 0) {
    fail_in_child(plan, ChildStep::LIMIT);
  }
  ::execve(plan.argv[0], plan.argv, plan.envp);
  fail_in_child(plan, ChildStep::EXEC);
}

// Waits until the child has run the binary (its exec closes the report
// pipe) or reported why it could not; kills it when it does neither in
// time. The child is reaped on every failure.
Result<Done> await_exec(ChildProcess& child, int report_fd,
                        const char* binary) {
  ChildFault fault;
  ssize_t n = -1;
  if (wait_ready(report_fd, POLLIN, Clock::now() + START_TIME)) {
    do {
      n = ::read(report_fd, &fault, sizeof fault);
    } while (n < 0 && errno == EINTR);
  }
  if (n == 0) return Done{};
  end_child(child);
  if (n == static_cast<ssize_t>(sizeof fault)) {
    return Failure{std::string(step_name(fault.step)) + " " + binary + ": " +
                   errno_text(fault.error)};
  }
  return Failure{std::string("the child for ") + binary +
                 " did not start in time"};
}

// This process's environment with `entries` in place of those of the same
// names, and besides them; the pointers are into `entries` and environ.
std::vector<char*> child_environment(std::vector<std::string>& entries) {
  std::vector<char*> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view existing(*entry);
    const std::string_view name = existing.substr(0, existing.find('='));
    bool replaced = false;
    for (const std::string& given : entries) {
      replaced = replaced ||
                 std::string_view(given).substr(0, given.find('=')) == name;
    }
    if (!replaced) merged.push_back(*entry);
  }
  for (std::string& given : entries) merged.push_back(given.data());
  merged.push_back(nullptr);
  return merged;
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid(std::exchange(other.pid, -1)),
      stdin_fd(std::exchange(other.stdin_fd, -1)),
      stdout_fd(std::exchange(other.stdout_fd, -1)),
      stderr_fd(std::exchange(other.stderr_fd, -1)),
      unread(std::move(other.unread)),
      wait_status(other.wait_status) {}

ChildProcess::~ChildProcess() {
  end_child(*this);
  close_fd(stdin_fd);
  close_fd(stdout_fd);
  close_fd(stderr_fd);
}

// Written with fork rather than posix_spawn, which cannot set a limit on
// the child.
Result<ChildProcess> start_child(const char* binary, ChildOptions options) {
  StartPipes pipes;
  if (!make_pipe(pipes.in) || !make_pipe(pipes.out) ||
      (options.pipe_stderr && !make_pipe(pipes.err)) ||
      !make_pipe(pipes.report)) {
    return Failure{"pipe: " + errno_text(errno)};
  }
  ChildPlan plan;
  plan.stdin_from = pipes.in[0];
  plan.stdout_to = pipes.out[1];
  plan.stderr_to = pipes.err[1];
  plan.report_to = pipes.report[1];
  plan.set_limit = options.descriptor_limit > 0;
  plan.limit = {options.descriptor_limit, options.descriptor_limit};
  plan.default_action.sa_handler = SIG_DFL;
  sigemptyset(&plan.default_action.sa_mask);
  sigemptyset(&plan.empty_mask);
  plan.argv[0] = const_cast<char*>(binary);
  std::vector<char*> environment = child_environment(options.environment);
  plan.envp = environment.data();

  ChildProcess child;
  child.pid = ::fork();
  if (child.pid < 0) return Failure{"fork: " + errno_text(errno)};
  if (child.pid == 0) run_child(plan);

  close_fd(pipes.in[0]);
  close_fd(pipes.out[1]);
  close_fd(pipes.err[1]);
  close_fd(pipes.report[1]);
  Result<Done> ran = await_exec(child, pipes.report[0], binary);
  if (!ran.ok()) return Failure{ran.error()};
  child.stdin_fd = std::exchange(pipes.in[1], -1);
  ::fcntl(child.stdin_fd, F_SETFL,
          ::fcntl(child.stdin_fd, F_GETFL) | O_NONBLOCK);
  child.stdout_fd = std::exchange(pipes.out[0], -1);
  child.stderr_fd = std::exchange(pipes.err[0], -1);
  return child;
}

void end_child(ChildProcess& child) {
  if (child.pid <= 0 || child.wait_status) return;
  ::kill(child.pid, SIGKILL);
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  child.wait_status = status;
}

std::optional<int> wait_exit(ChildProcess& child, Deadline deadline) {
  if (child.wait_status) return child.wait_status;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(child.pid, &status, WNOHANG);
    if (done == child.pid) {
      child.wait_status = status;
      return status;
    }
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<double> cpu_seconds(pid_t pid) {
#ifdef __linux__
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[1024];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  // "PID (COMM) STATE ..." with COMM free to hold spaces and parentheses:
  // the fields are counted from the last ')'. utime and stime are the
  // 14th and 15th fields, the 12th and 13th after it.
  const std::string_view line(text, static_cast<std::size_t>(n));
  const std::size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  unsigned long long ticks = 0;
  for (int field = 1; field <= 13; ++field) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    if (field >= 12) {
      unsigned long long value = 0;
      const auto parsed =
          std::from_chars(rest.data(), rest.data() + end, value);
      if (parsed.ec != std::errc() || parsed.ptr != rest.data() + end) {
        return std::nullopt;
      }
      ticks += value;
    }
    rest.remove_prefix(end);
  }
  const long per_second = ::sysconf(_SC_CLK_TCK);
  if (per_second <= 0) return std::nullopt;
  return static_cast<double>(ticks) / static_cast<double>(per_second);
#else
  (void)pid;
  return std::nullopt;
#endif
}

std::optional<double> cpu_seconds_over(pid_t pid,
                                       std::chrono::milliseconds window) {
  const std::optional<double> before = cpu_seconds(pid);
  std::this_thread::sleep_for(window);
  const std::optional<double> after = cpu_seconds(pid);
  if (!before || !after) return std::nullopt;
  return *after - *before;
}

std::optional<std::string> read_line(ChildProcess& child, Deadline deadline) {
  for (;;) {
    std::optional<std::string> line = take_line(child.unread);
    if (line || child.stdout_fd < 0) return line;
    if (!wait_ready(child.stdout_fd, POLLIN, deadline)) return std::nullopt;
    if (!read_available(child.stdout_fd, child.unread)) {
      close_fd(child.stdout_fd);
    }
  }
}

}  // namespace zelto
