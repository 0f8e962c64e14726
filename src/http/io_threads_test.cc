#include "http/io_threads.h"

#include <set>

#include <gtest/gtest.h>

namespace zelto::http {
namespace {

// Each listener takes its acceptors on its first threads, so successive
// listeners with a thread of each must not all begin on the same one.
TEST(IoThreads, SuccessiveListenersBeginOnEveryThreadInTurn) {
  const std::size_t count = io_thread_count();
  std::set<IoThread*> first_threads;
  for (std::size_t i = 0; i < count; ++i) {
    Result<std::vector<IoThread*>> given = io_threads_for_listener(count);
    ASSERT_TRUE(given.ok()) << given.error();
    ASSERT_EQ(given.value().size(), count);
    // A listener's threads are distinct while it asks for no more than
    // the process runs.
    EXPECT_EQ(
        std::set<IoThread*>(given.value().begin(), given.value().end()).size(),
        count);
    first_threads.insert(given.value().front());
  }
  EXPECT_EQ(first_threads.size(), count);
}

}  // namespace
}  // namespace zelto::http
