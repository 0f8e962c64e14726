#include "main/emit.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "json/json_write.h"

namespace zelto {
namespace {

// How long the end of the process waits for a line being written.
constexpr std::chrono::seconds EXIT_WAIT{1};

// Guards standard output. Never destroyed: listener threads may still be
// writing while the process ends.
std::timed_mutex& output_lock() {
  static auto* const LOCK = new std::timed_mutex;
  return *LOCK;
}

// Writes one whole line, "\n" included, under the output lock. The line is
// built before the lock is taken and written in one go.
void write_line(std::string_view line) {
  const std::lock_guard<std::timed_mutex> hold(output_lock());
  write_fully(STDOUT_FILENO, line);
}

}  // namespace

void write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A parent may hand us a non-blocking pipe: wait until it drains.
      pollfd waiting{fd, POLLOUT, 0};
      if (::poll(&waiting, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return;
  }
}

std::string message_line(const Json& message) {
  std::string line;
  // Sized up front, so that a line of a megabyte is not copied as it grows.
  line.reserve(compact_length_without_escapes(message) + 1);
  write_json(message, line);
  line.push_back('\n');
  return line;
}

void emit(Json message) { write_line(message_line(message)); }

void emit_line(std::string line) {
  line.push_back('\n');
  write_line(line);
}

void exit_process(int status) {
  // Holding the lock lets a line being written finish and keeps new ones
  // from starting; a writer stuck on a full pipe is not waited for long.
  (void)output_lock().try_lock_for(EXIT_WAIT);
  std::_Exit(status);
}

}  // namespace zelto
