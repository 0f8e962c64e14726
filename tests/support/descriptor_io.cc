/*
 * Bounds descriptor waits by a deadline: wait_ready repeats capped polls, and write_all tries the
 * write first and waits only when the descriptor takes no bytes. Reading takes two steps that
 * share the caller's string: read_available appends raw bytes at its end, take_line cuts lines off
 * its front.
 */
#include "support/descriptor_io.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace zelto {
namespace {

int poll_milliseconds(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - Clock::now());
  // A negative timeout would make poll wait forever, so a past deadline becomes 0, a single look;
  // 90 s left becomes 60000.
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

}  // namespace

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool wait_ready(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, poll_milliseconds(deadline));
    // POLLHUP and POLLERR also count as ready, though not asked for; the caller's next read or
    // write then meets the end or error.
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
    // A wait cut short at 60 s, or by a signal, goes on to the deadline.
    if (ready == 0 && Clock::now() >= deadline) return false;
  }
}

bool write_all(int fd, std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    if (fd < 0) return false;
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!wait_ready(fd, POLLOUT, deadline)) return false;
  }
  return true;
}

bool read_available(int fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

std::optional<std::string> take_line(std::string& unread) {
  const std::size_t end = unread.find('\n');
  if (end == std::string::npos) return std::nullopt;
  std::string line = unread.substr(0, end);
  // Drops the newline too: "ab\ncd" yields "ab" and leaves "cd".
  unread.erase(0, end + 1);
  return line;
}

std::string errno_text(int error) {
  return std::generic_category().message(error);
}

}  // namespace zelto
