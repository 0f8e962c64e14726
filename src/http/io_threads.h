// The process's I/O threads: each runs one Asio context, started as
// listeners need them and never stopped or destroyed, since detached
// session threads may use them while the process ends. Any thread.
#pragma once

#include <cstddef>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/result.h"

namespace zelto::http {

// An I/O thread with its own context; it alone runs the handlers of the
// acceptors and connections created on it, so they need no strand.
struct IoThread {
  boost::asio::io_context context{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type>
      work = boost::asio::make_work_guard(context);
};

// How many I/O threads the process runs: half the processors it may use,
// at most four, but two where there are two or three; and one where the
// process may open few descriptors (descriptors_are_few(), read when the
// threads are first asked for). Each thread costs three descriptors of its
// own, and where descriptors run out before a listener's connection cap,
// every accept waits for a connection closed to make room: on one thread
// that is a call, over several a round of posts between them, while the
// browser's connection waits in the accept queue.
std::size_t io_thread_count();

// `count` I/O threads for one listener, started on first use: the process's
// threads in turn, each listener starting one further on than the last, so
// that the first threads of successive listeners, which take their
// acceptors, differ. A thread that cannot be started is replaced by one
// that runs; fails only when not even one can be started.
Result<std::vector<IoThread*>> io_threads_for_listener(std::size_t count);

}  // namespace zelto::http
