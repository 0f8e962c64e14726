#include "main/emit.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "json/json_write.h"

namespace zelto {
namespace {

// Guards standard output. Never destroyed: listener threads may still be
// writing while the process ends.
std::mutex& output_lock() {
  static std::mutex* const lock = new std::mutex;
  return *lock;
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

void emit(Json message) {
  // The whole line is built first and written under the lock in one go.
  std::string line;
  write_json(message, line);
  line.push_back('\n');
  const std::lock_guard<std::mutex> hold(output_lock());
  write_fully(STDOUT_FILENO, line);
}

}  // namespace zelto
