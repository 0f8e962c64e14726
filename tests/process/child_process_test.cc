// The child-process core of the harness and the hostile-client tool, with
// /bin/cat as the child: it echoes its input and changes nothing of what it
// was started with. The checks of the child's signals, limit and
// descriptors read /proc and run on Linux only.
//
// Threads: each test runs on the test's main thread.
#include "support/child_process.h"

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#if defined(__linux__)
#include <fcntl.h>

#include <filesystem>
#include <map>
#endif

#include "gtest/gtest.h"

namespace zelto {
namespace {

using std::chrono::milliseconds;

constexpr const char* CAT = "/bin/cat";

Deadline in_ms(int ms) { return Clock::now() + milliseconds(ms); }

TEST(ChildProcess, ReadLineSplitsLinesAndKeepsAPartialLineUnread) {
  Result<ChildProcess> started = start_child(CAT, {});
  ASSERT_TRUE(started.ok()) << started.error();
  ChildProcess child = std::move(started).value();

  ASSERT_TRUE(write_all(child.stdin_fd, "one\n\ntwo\nthr", in_ms(5000)));
  EXPECT_EQ(read_line(child, in_ms(5000)), "one");
  EXPECT_EQ(read_line(child, in_ms(5000)), "");
  EXPECT_EQ(read_line(child, in_ms(5000)), "two");

  const Clock::time_point asked = Clock::now();
  EXPECT_EQ(read_line(child, in_ms(100)), std::nullopt);
  EXPECT_GE(Clock::now() - asked, milliseconds(100));
  EXPECT_EQ(child.unread, "thr");

  ASSERT_TRUE(write_all(child.stdin_fd, "ee\nlast", in_ms(5000)));
  EXPECT_EQ(read_line(child, in_ms(5000)), "three");

  // End of input: cat writes what it has and exits; the part after the
  // last line end is left unread, and the output has ended.
  close_fd(child.stdin_fd);
  EXPECT_EQ(read_line(child, in_ms(5000)), std::nullopt);
  EXPECT_EQ(child.stdout_fd, -1);
  EXPECT_EQ(child.unread, "last");
  const std::optional<int> status = wait_exit(child, in_ms(5000));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST(ChildProcess, ABinaryThatCannotRunIsAFailureWithItsReason) {
  Result<ChildProcess> started = start_child("/nonexistent/cat", {});
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "exec /nonexistent/cat: " + errno_text(ENOENT));
}

TEST(ChildProcess, DestructionKillsAndReapsTheChild) {
  pid_t pid = -1;
  {
    Result<ChildProcess> started = start_child(CAT, {});
    ASSERT_TRUE(started.ok()) << started.error();
    std::optional<ChildProcess> first(std::move(started).value());
    pid = first->pid;
    const ChildProcess owner(std::move(*first));
    // A moved-from record owns nothing: destroying it leaves the child.
    first.reset();
    ASSERT_EQ(::kill(pid, 0), 0);
    EXPECT_EQ(owner.pid, pid);
  }
  // Reaped: no longer a child of this process, nor a process at all.
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(::kill(pid, 0), -1);
}

#if defined(__linux__)

// The value of the field `name` (e.g. "SigBlk:") in /proc/<pid>/status.
std::string status_field(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(name, 0) == 0) {
      std::istringstream value(line.substr(name.size()));
      std::string word;
      value >> word;
      return word;
    }
  }
  return "";
}

// The soft and hard RLIMIT_NOFILE of `pid` as "<soft> <hard>".
std::string open_files_limits(pid_t pid) {
  constexpr std::string_view NAME = "Max open files";
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind(NAME, 0) != 0) continue;
    std::istringstream words(line.substr(NAME.size()));
    std::string soft, hard;
    words >> soft >> hard;
    return soft.append(" ").append(hard);
  }
  return "";
}

std::uint64_t signal_bit(int signal) {
  return std::uint64_t{1} << (signal - 1);
}

// The open descriptors of `pid` and what each refers to.
std::map<int, std::string> descriptors(pid_t pid) {
  std::map<int, std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (error) continue;  // the iterator's own descriptor, closed meanwhile
    found[std::stoi(entry.path().filename().string())] = target.string();
  }
  return found;
}

TEST(ChildProcess,
     StartsWithDefaultSigpipeAnEmptyMaskTheLimitAndNoOtherDescriptors) {
  // What the child must not inherit from the thread that starts it: a
  // blocked signal, and SIGPIPE ignored (as the harness has it).
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigset_t before;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  Result<ChildProcess> started =
      start_child(CAT, {.pipe_stderr = true, .descriptor_limit = 40});
  ::sigaction(SIGPIPE, &previous, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_TRUE(started.ok()) << started.error();
  ChildProcess child = std::move(started).value();
  // Once cat echoes a line it has loaded its locale, whose files it opens
  // for a moment at its start, and waits in its read loop.
  ASSERT_TRUE(write_all(child.stdin_fd, "ready\n", in_ms(5000)));
  ASSERT_EQ(read_line(child, in_ms(5000)), "ready");

  EXPECT_EQ(std::stoull(status_field(child.pid, "SigBlk:"), nullptr, 16), 0U);
  EXPECT_EQ(std::stoull(status_field(child.pid, "SigIgn:"), nullptr, 16) &
                signal_bit(SIGPIPE),
            0U);

  EXPECT_EQ(open_files_limits(child.pid), "40 40");

  // The three pipes as 0, 1 and 2, whose other ends this process holds,
  // and besides them only what this process was given without
  // close-on-exec by whoever started it: none of the pipes' ends here,
  // nor the pipe that reports a failed exec, went along.
  const std::map<int, std::string> here = descriptors(::getpid());
  std::map<int, std::string> expected;
  for (const auto& [fd, target] : here) {
    if (fd > 2 && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) {
      expected[fd] = target;
    }
  }
  expected[0] = here.at(child.stdin_fd);
  expected[1] = here.at(child.stdout_fd);
  expected[2] = here.at(child.stderr_fd);
  EXPECT_EQ(descriptors(child.pid), expected);
}

#else

TEST(ChildProcess,
     StartsWithDefaultSigpipeAnEmptyMaskTheLimitAndNoOtherDescriptors) {
  GTEST_SKIP() << "reads the child's signals, limit and descriptors from "
                  "/proc, which this system does not have";
}

#endif

}  // namespace
}  // namespace zelto
