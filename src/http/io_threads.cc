#include "http/io_threads.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "common/os_error.h"
#include "http/mutex.h"

namespace zelto::http {
namespace {

// The most I/O threads the process runs. One session's thread takes the
// requests of all its connections, so past a few I/O threads feeding it
// the session thread is the limit; four keep it busy.
constexpr unsigned MAX_IO_THREADS = 4;

struct IoRuntime {
  Mutex mutex;
  std::vector<IoThread*> threads GUARDED_BY(mutex);
  unsigned next GUARDED_BY(mutex) = 0;
  unsigned wanted = 1;  // fixed at creation
};

// The processors this process may run on. On Linux that is its affinity
// mask, which a container or `taskset` narrows and which the standard
// library's count ignores; elsewhere every processor counts.
unsigned usable_processors() {
#if defined(__linux__)
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return static_cast<unsigned>(count);
  }
#endif
  return std::max(std::thread::hardware_concurrency(), 1u);
}

IoRuntime& io_runtime() {
  static IoRuntime* const RUNTIME = [] {
    auto* created = new IoRuntime;
    // Half the processors, so that the session threads and the clients on
    // the same machine have the rest; but two where there are two or
    // three, since one I/O thread leaves the session thread waiting for
    // it, which costs more than the processor they share.
    const unsigned processors = usable_processors();
    created->wanted =
        std::clamp(processors / 2, std::min(processors, 2u), MAX_IO_THREADS);
    return created;
  }();
  return *RUNTIME;
}

}  // namespace

std::size_t io_thread_count() { return io_runtime().wanted; }

Result<IoThread*> next_io_thread() {
  IoRuntime& runtime = io_runtime();
  const MutexLock hold(runtime.mutex);
  const unsigned turn = runtime.next++ % runtime.wanted;
  if (turn < runtime.threads.size()) return runtime.threads[turn];
  auto* io = new IoThread;
  try {
    std::thread([io] { io->context.run(); }).detach();
  } catch (const std::system_error& error) {
    delete io;
    // Fewer threads still serve; none cannot.
    if (!runtime.threads.empty()) return runtime.threads.back();
    return Failure{
        zelto::os_error_text(error.code().message(), error.code().value())};
  }
  runtime.threads.push_back(io);
  return io;
}

}  // namespace zelto::http
