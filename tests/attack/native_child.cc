#include "native_child.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <system_error>

namespace zelto::attack {
namespace {

void close_descriptor(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int milliseconds_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

NativeChild::~NativeChild() {
  close_descriptor(input);
  close_descriptor(output);
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

Result<NativeChild> spawn_native(const std::string& binary,
                                 unsigned descriptor_limit) {
  int to_child[2];
  int from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0) {
    return Failure{std::string("pipe: ") +
                   std::generic_category().message(errno)};
  }
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(to_child[0]);
    ::close(to_child[1]);
    return Failure{std::string("pipe: ") +
                   std::generic_category().message(error)};
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) {
      ::close(fd);
    }
    return Failure{std::string("fork: ") +
                   std::generic_category().message(error)};
  }
  if (pid == 0) {
    // The child: only calls that are safe after fork, then exec.
    ::dup2(to_child[0], STDIN_FILENO);
    ::dup2(from_child[1], STDOUT_FILENO);
    ::signal(SIGPIPE, SIG_DFL);
    if (descriptor_limit > 0) {
      const rlimit limit{descriptor_limit, descriptor_limit};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
    ::execv(binary.c_str(), argv);
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  NativeChild child;
  child.pid = pid;
  child.input = to_child[1];
  child.output = from_child[0];
  return child;
}

std::optional<std::string> next_line(NativeChild& child,
                                     Clock::time_point deadline) {
  for (;;) {
    const std::size_t end = child.unread.find('\n');
    if (end != std::string::npos) {
      std::string line = child.unread.substr(0, end);
      child.unread.erase(0, end + 1);
      return line;
    }
    if (child.output < 0) return std::nullopt;
    pollfd readable{child.output, POLLIN, 0};
    const int ready = ::poll(&readable, 1, milliseconds_left(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char bytes[4096];
    const ssize_t n = ::read(child.output, bytes, sizeof bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close_descriptor(child.output);
      return std::nullopt;
    }
    child.unread.append(bytes, static_cast<std::size_t>(n));
  }
}

Result<std::uint16_t> open_session(NativeChild& child, std::string_view state) {
  const std::string command =
      R"({"id":1,"command":"start_desktop_oauth","args":{"provider":"google",)"
      R"("state":")" +
      std::string(state) +
      R"(","firebaseConfig":{"apiKey":"key-1",)"
      R"("authDomain":"zelto-test.firebaseapp.com","projectId":"zelto-test",)"
      R"("storageBucket":"zelto-test.appspot.com","messagingSenderId":"1234",)"
      R"("appId":"1:1234:web:abcd"}}})"
      "\n";
  if (::write(child.input, command.data(), command.size()) !=
      static_cast<ssize_t>(command.size())) {
    return Failure{"the command could not be written"};
  }
  const std::optional<std::string> reply =
      next_line(child, Clock::now() + std::chrono::seconds(10));
  if (!reply) return Failure{"no reply to start_desktop_oauth"};
  constexpr std::string_view PREFIX = R"({"id":1,"result":"http://localhost:)";
  constexpr std::string_view SUFFIX = R"(/"})";
  const std::string_view line = *reply;
  std::uint16_t port = 0;
  if (line.size() > PREFIX.size() + SUFFIX.size() &&
      line.substr(0, PREFIX.size()) == PREFIX &&
      line.substr(line.size() - SUFFIX.size()) == SUFFIX) {
    const char* first = line.data() + PREFIX.size();
    const char* last = line.data() + line.size() - SUFFIX.size();
    const auto [end, error] = std::from_chars(first, last, port);
    if (error == std::errc{} && end == last && port != 0) return port;
  }
  return Failure{"unexpected reply: " + *reply};
}

}  // namespace zelto::attack
