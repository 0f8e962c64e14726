#include "http/io_threads.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#elif defined(__APPLE__)
#include <sys/sysctl.h>
#endif

#include "common/os_error.h"
#include "http/descriptor_limit.h"
#include "http/mutex.h"

namespace zelto::http {
namespace {

// The most I/O threads the process runs. One session's thread takes the
// requests of all its connections, so past a few I/O threads feeding it
// the session thread is the limit; four keep it busy.
constexpr unsigned MAX_IO_THREADS = 4;

struct IoRuntime {
  Mutex mutex;
  // `wanted` places, each null until its thread is started.
  std::vector<IoThread*> threads GUARDED_BY(mutex);
  // Where the next listener's threads begin.
  std::size_t next GUARDED_BY(mutex) = 0;
  unsigned wanted = 1;  // fixed at creation
};

// The processors this process may run on. On Linux that is its affinity
// mask, which a container or `taskset` narrows and which the standard
// library's count ignores. On a Mac with performance and efficiency cores,
// the performance cores alone (hw.perflevel0, present from macOS 12):
// an efficiency core runs an I/O thread at a fraction of the speed, and
// half of all cores would put as many threads as there are fast cores to
// share them with the session threads and the browser. Where the figure
// is missing (before macOS 12), every processor counts; an Intel Mac has
// one level, its physical cores. Elsewhere every processor counts.
unsigned usable_processors() {
#if defined(__linux__)
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return static_cast<unsigned>(count);
  }
#elif defined(__APPLE__)
  int performance = 0;
  std::size_t size = sizeof performance;
  if (::sysctlbyname("hw.perflevel0.physicalcpu", &performance, &size, nullptr,
                     0) == 0 &&
      performance > 0) {
    return static_cast<unsigned>(performance);
  }
#endif
  return std::max(std::thread::hardware_concurrency(), 1u);
}

// Starts the thread of place `index`, or gives the one that runs there.
// Null when it cannot be started.
IoThread* started(IoRuntime& runtime, std::size_t index, std::error_code& error)
    REQUIRES(runtime.mutex) {
  IoThread*& place = runtime.threads[index];
  if (place != nullptr) return place;
  auto* io = new IoThread;
  try {
    std::thread([io] { io->context.run(); }).detach();
  } catch (const std::system_error& failed) {
    delete io;
    error = failed.code();
    return nullptr;
  }
  place = io;
  return io;
}

IoRuntime& io_runtime() {
  static IoRuntime* const RUNTIME = [] {
    auto* created = new IoRuntime;
    // Half the processors, so that the session threads and the clients on
    // the same machine have the rest; but two where there are two or
    // three, since one I/O thread leaves the session thread waiting for
    // it, which costs more than the processor they share.
    const unsigned processors = usable_processors();
    created->wanted = descriptors_are_few()
                          ? 1
                          : std::clamp(processors / 2, std::min(processors, 2u),
                                       MAX_IO_THREADS);
    const MutexLock hold(created->mutex);
    created->threads.assign(created->wanted, nullptr);
    return created;
  }();
  return *RUNTIME;
}

}  // namespace

std::size_t io_thread_count() { return io_runtime().wanted; }

Result<std::vector<IoThread*>> io_threads_for_listener(std::size_t count) {
  IoRuntime& runtime = io_runtime();
  const MutexLock hold(runtime.mutex);
  const std::size_t first = runtime.next++;
  std::vector<IoThread*> given;
  given.reserve(count);
  std::error_code error;
  for (std::size_t i = 0; i < count; ++i) {
    IoThread* io = started(runtime, (first + i) % runtime.wanted, error);
    if (io != nullptr) given.push_back(io);
  }
  if (given.size() < count) {
    // Fewer threads still serve; none cannot.
    for (IoThread* io : runtime.threads) {
      if (io == nullptr) continue;
      given.resize(count, io);
      return given;
    }
    return Failure{zelto::os_error_text(error.message(), error.value())};
  }
  return given;
}

}  // namespace zelto::http
