// The process's I/O threads: each runs one Asio context, started as
// listeners need them and never stopped or destroyed, since detached
// session threads may use them while the process ends. Any thread.
#pragma once

#include <cstddef>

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
// at most four, but two where there are two or three.
std::size_t io_thread_count();

// The next I/O thread in turn; starts it on first use. Fails only when not
// even one can be started.
Result<IoThread*> next_io_thread();

}  // namespace zelto::http
