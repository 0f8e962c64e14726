// What the HTTP layer's tests share: a listener bound for a test and
// closed however the test ends, the next request with a deadline, and a
// clock that the test moves. Tests only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

#include "http/server.h"

namespace zelto::http::test_support {

inline constexpr ListenAddresses IPV4_ONLY{.primary = "127.0.0.1",
                                           .secondary = ""};

// A clock that moves one microsecond with every reading and as far as a
// test jumps it, so that every event on a listener has its own time, in
// the order of the events, and a time-out passes only when the test says.
inline std::atomic<std::int64_t> test_clock_us{1'000'000'000};

inline std::chrono::steady_clock::time_point read_test_clock() {
  return std::chrono::steady_clock::time_point(
      std::chrono::microseconds(test_clock_us.fetch_add(1)));
}

inline void jump_test_clock(std::chrono::milliseconds by) {
  test_clock_us.fetch_add(
      std::chrono::duration_cast<std::chrono::microseconds>(by).count());
}

// Limits short enough for tests of time-outs to run in milliseconds, on one
// I/O thread, so that the order of connections is the order of eviction.
inline ListenerLimits quick_limits() {
  ListenerLimits limits;
  limits.connection_threads = 1;
  limits.head_timeout = std::chrono::milliseconds(300);
  limits.io_timeout = std::chrono::milliseconds(300);
  limits.write_timeout = std::chrono::milliseconds(300);
  limits.body_timeout = std::chrono::milliseconds(700);
  limits.drain_timeout = std::chrono::milliseconds(200);
  return limits;
}

// Limits on the test clock: nothing times out until the test jumps the
// clock by a minute.
inline ListenerLimits test_clock_limits() {
  ListenerLimits limits;
  limits.connection_threads = 1;
  limits.head_timeout = std::chrono::milliseconds(60'000);
  limits.io_timeout = std::chrono::milliseconds(60'000);
  limits.write_timeout = std::chrono::milliseconds(60'000);
  limits.body_timeout = std::chrono::milliseconds(60'000);
  limits.drain_timeout = std::chrono::milliseconds(60'000);
  limits.now = &read_test_clock;
  return limits;
}

inline Listener bind_or_die(const ListenAddresses& addresses = IPV4_ONLY,
                            const ListenerLimits& limits = quick_limits()) {
  Result<Listener> bound = bind_listener(addresses, limits);
  EXPECT_TRUE(bound.ok()) << bound.error();
  return std::move(bound).value();
}

inline std::optional<Request> next_request(
    Listener& listener,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
  Result<std::optional<Request>> received = receive(listener, timeout);
  EXPECT_TRUE(received.ok());
  if (!received.ok()) return std::nullopt;
  return std::move(received.value());
}

}  // namespace zelto::http::test_support
