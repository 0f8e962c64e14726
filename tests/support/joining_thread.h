// A thread that is joined when it goes out of scope, for tests: a failed
// assertion that leaves a test early must not destroy a joinable
// std::thread, which would end the whole test binary. (std::jthread does
// the same, but libc++ 14 does not have it.) Test code only.
#pragma once

#include <thread>
#include <utility>

namespace zelto {

struct JoiningThread {
  std::thread thread;

  JoiningThread() = default;
  template <typename Function, typename... Arguments>
  explicit JoiningThread(Function&& function, Arguments&&... arguments)
      : thread(std::forward<Function>(function),
               std::forward<Arguments>(arguments)...) {}
  JoiningThread(JoiningThread&&) noexcept = default;
  JoiningThread& operator=(JoiningThread&& other) noexcept {
    join();
    thread = std::move(other.thread);
    return *this;
  }
  ~JoiningThread() { join(); }

  void join() {
    if (thread.joinable()) thread.join();
  }
};

}  // namespace zelto
