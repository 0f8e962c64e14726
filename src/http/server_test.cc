/*
 * Runs a real listener on loopback sockets and checks both of its sides: the bytes a client gets
 * back, and the requests handed to the code that answers them. A typical test binds a listener,
 * writes raw HTTP text on a client socket, takes the parsed request with next_request or receive,
 * gives it back with reply and then reads the answer. A request passed to read_body leaves the
 * caller's hands and comes back through that same queue with its body and a status. Time limits
 * are tested with generous bounds, and the eviction tests run client and server threads against a
 * small connection limit.
 */
#include "http/server.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "support/joining_thread.h"
#include "support/listener_for_tests.h"
#include "support/loopback_client.h"

namespace zelto::http {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using loopback::closed_by_server;
using loopback::connect_to;
using loopback::connect_to6;
using loopback::read_some;
using namespace test_support;

// A failed assertion returns from this helper only, so the calling test carries on with the
// failure recorded. The threads below call loopback::send_text directly instead, because they use
// its result to decide what to do next.
void send_text(int fd, std::string_view text) {
  ASSERT_TRUE(loopback::send_text(fd, text));
}

// Closes the listener however the test ends.
struct ListenerGuard {
  std::optional<Listener> listener;
};

// Port 0 lets the kernel pick a free port, so a failed bind points to a missing address or family
// and not to a port in use.
bool has_ipv6_loopback() {
  const int fd = loopback::bind_loopback(AF_INET6, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

TEST(BindListener, ReportsTheSystemErrorWithItsNumber) {
  ListenerGuard first{bind_or_die()};
  const std::uint16_t port = *bound_port(*first.listener);
  // The first listener still holds the port here, so this bind has to fail.
  Result<Listener> second = bind_listener(
      {.primary = "127.0.0.1", .secondary = "", .first_port = port}, {});
  ASSERT_FALSE(second.ok());
  // The text is the system's message followed by the number; on Linux, where EADDRINUSE is 98, it
  // ends in "(os error 98)".
  EXPECT_EQ(second.error(), std::generic_category().message(EADDRINUSE) +
                                " (os error " + std::to_string(EADDRINUSE) +
                                ")");
}

TEST(BindListener, HoldsItsPortOnBothLoopbackFamilies) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  ListenerGuard guard{bind_or_die(ListenAddresses{})};
  const std::uint16_t port = *bound_port(*guard.listener);
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "127.0.0.1" : "[::1]");
    const int fd = loopback::bind_loopback(family, port);
    EXPECT_EQ(fd, -1);
    // errno has a meaning only after a failed call and later calls may overwrite it, so it is
    // checked before anything else touches the socket.
    EXPECT_EQ(errno, EADDRINUSE);
    if (fd >= 0) ::close(fd);
  }
  // Both families reach the same listener.
  const int fds[] = {connect_to(port), connect_to6(port)};
  // Both clients are connected already, but only one has sent a request when next_request is
  // called, so the request it returns belongs to this fd.
  for (const int fd : fds) {
    ASSERT_GE(fd, 0);
    send_text(fd, "GET /family HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::optional<Request> request = next_request(*guard.listener);
    ASSERT_TRUE(request);
    EXPECT_EQ(request_target(*request), "/family");
    // reply takes the request by move, since Request cannot be copied. Anything needed from it has
    // to be read beforehand.
    reply(std::move(*request), 404, {}, Body{});
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with". The rest of the answer is left unchecked.
    EXPECT_EQ(read_some(fd, milliseconds(2000)).rfind("HTTP/1.1 404", 0), 0u);
    ::close(fd);
  }
}

TEST(BindListener, TriesAnotherPortWhenTheOtherFamilyHoldsIt) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  // A port held on ::1 alone; 127.0.0.1 may hold it too (as a client's
  // local port, say), then another is taken.
  int squatter = -1;
  std::uint16_t taken = 0;
  // Looks for a port number that is held on ::1 and free on 127.0.0.1. The kernel picks the IPv6
  // port and the IPv4 bind probes the same number; if the probe fails, the port is released and
  // another is tried. After 20 failures squatter is still -1 and the assertion below the loop
  // stops the test.
  for (int tries = 0; tries < 20 && squatter < 0; ++tries) {
    squatter = loopback::bind_loopback(AF_INET6, 0);
    ASSERT_GE(squatter, 0);
    taken = loopback::local_port(squatter);
    const int free_on_ipv4 = loopback::bind_loopback(AF_INET, taken);
    if (free_on_ipv4 < 0) {
      ::close(squatter);
      squatter = -1;
    } else {
      ::close(free_on_ipv4);
    }
  }
  ASSERT_GE(squatter, 0);
  // On Linux, two sockets that both set SO_REUSEADDR can share a port as long as neither listens.
  // Listening makes the hold on the port firm.
  ASSERT_EQ(::listen(squatter, 1), 0);
  ListenerGuard guard{bind_or_die(
      {.primary = "127.0.0.1", .secondary = "::1", .first_port = taken})};
  const std::uint16_t port = *bound_port(*guard.listener);
  EXPECT_NE(port, taken);
  // Connecting over IPv6 shows that the secondary address moved to the new port along with the
  // primary. The squatter cannot be the one that accepts, as the ports differ.
  const int fd = connect_to6(port);
  ASSERT_GE(fd, 0);
  send_text(fd, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_TRUE(next_request(*guard.listener).has_value());
  ::close(fd);
  ::close(squatter);
}

// A system without the secondary address (here one that no interface has,
// as on a machine without IPv6) is served on the primary alone.
TEST(BindListener, ServesThePrimaryAloneWhenTheSecondaryIsMissing) {
  ListenerGuard guard{
      bind_or_die({.primary = "127.0.0.1", .secondary = "::2"})};
  const std::uint16_t port = *bound_port(*guard.listener);
  const int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  send_text(fd, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_TRUE(next_request(*guard.listener).has_value());
  ::close(fd);
}

TEST(Listener, HandsOverRequestsAndAnswersThem) {
  ListenerGuard guard{bind_or_die()};
  Listener& listener = *guard.listener;
  const int fd = connect_to(*bound_port(listener));
  ASSERT_GE(fd, 0);
  // Two fields with the same name in different case, the second with spare spaces. They are
  // expected back as two entries in the order sent, with the case of the names kept and "  y "
  // trimmed to "y".
  send_text(fd, "GET /a?b HTTP/1.1\r\nHost: x\r\nhost:  y \r\n\r\n");
  std::optional<Request> request = next_request(listener);
  ASSERT_TRUE(request);
  EXPECT_EQ(request_method(*request), "GET");
  EXPECT_EQ(request_target(*request), "/a?b");
  // A request is handed over as soon as its head is complete; its body stays unread until
  // read_body is called.
  EXPECT_EQ(request->body_status, BodyStatus::NOT_READ);
  // What the vector held before is replaced.
  std::vector<HeaderView> headers = {{"Stale", "1"}};
  request_headers(*request, headers);
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0].name, "Host");
  EXPECT_EQ(headers[0].value, "x");
  EXPECT_EQ(headers[1].name, "host");
  EXPECT_EQ(headers[1].value, "y");
  const ReplyHeader reply_headers[] = {{"Content-Type", "text/plain"},
                                       {"Cache-Control", "no-store"}};
  reply(std::move(*request), 200, reply_headers, Body{nullptr, "hello"});
  const std::string answer = read_some(fd, milliseconds(2000));
  // The date changes from run to run, so the answer is checked in two halves around it: up to
  // "Date: " and from " GMT" on. The caller's headers come first in the order given, then the ones
  // the server adds.
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                         "Cache-Control: no-store\r\nDate: ",
                         0),
            0u)
      << answer;
  EXPECT_TRUE(
      answer.ends_with(" GMT\r\nServer: zelto-native\r\n"
                       "Content-Length: 5\r\n\r\nhello"))
      << answer;
  // Nothing more arrived: the next wait times out.
  Result<std::optional<Request>> none = receive(listener, milliseconds(50));
  // A wait that runs out is not an error: the result is ok and holds no request. Callers have to
  // test both.
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value().has_value());
  ::close(fd);
}

TEST(Listener, ReadsBodiesWhileItHandsOverOtherRequests) {
  ListenerGuard guard{bind_or_die()};
  Listener& listener = *guard.listener;
  const std::uint16_t port = *bound_port(listener);
  const int slow = connect_to(port);
  ASSERT_GE(slow, 0);
  send_text(slow, "POST /p HTTP/1.1\r\nContent-Length: 10\r\n\r\n012");
  std::optional<Request> posting = next_request(listener);
  ASSERT_TRUE(posting);
  // Returns with 7 of the 10 bytes still to come. The posting request is now with the listener, so
  // the next request to come out has to be the one from the quick client.
  read_body(std::move(*posting), 1024);

  const int quick = connect_to(port);
  ASSERT_GE(quick, 0);
  send_text(quick, "GET /q HTTP/1.1\r\n\r\n");
  std::optional<Request> other = next_request(listener);
  ASSERT_TRUE(other);
  EXPECT_EQ(request_target(*other), "/q");
  reply(std::move(*other), 404, {}, Body{});
  EXPECT_EQ(read_some(quick, milliseconds(2000)).rfind("HTTP/1.1 404", 0), 0u);

  // Completes the body: "012" came with the head and these 7 bytes make up the promised 10. Only
  // now can the request come back.
  send_text(slow, "3456789");
  std::optional<Request> back = next_request(listener);
  ASSERT_TRUE(back);
  EXPECT_EQ(request_target(*back), "/p");
  EXPECT_EQ(back->body_status, BodyStatus::COMPLETE);
  EXPECT_EQ(back->body, "0123456789");
  reply(std::move(*back), 404, {}, Body{});
  // Read to its end, the body leaves the connection open for more.
  EXPECT_TRUE(read_some(slow, milliseconds(2000)).ends_with("\r\n\r\n"));
  send_text(slow, "GET /again HTTP/1.1\r\n\r\n");
  std::optional<Request> again = next_request(listener);
  ASSERT_TRUE(again);
  EXPECT_EQ(request_target(*again), "/again");
  reply(std::move(*again), 404, {}, Body{});
  ::close(slow);
  ::close(quick);
}

TEST(Listener, ReportsWhatBecameOfABody) {
  // What the client does once its first bytes are sent: stay silent, close its sending side, or go
  // on sending single bytes.
  enum class Then { NOTHING, SHUT_DOWN, DRIP };
  struct Case {
    const char* name;
    // Follows the request line, so it holds the header fields, the blank line that ends them and
    // whatever part of the body is sent at once.
    std::string head_and_body;
    Then then;
    // The limit passed to read_body, in body bytes. A body of exactly this size is COMPLETE; one
    // byte more makes it CUT.
    std::size_t cap;
    BodyStatus status;
    // The bytes expected back, which include what arrived before a failure. It is not compared for
    // DRIP, where the amount depends on timing.
    std::string body;
  };
  // With a cap of 5, "hello" is COMPLETE but "hello world" is CUT to "hello", even when 89 of 100
  // promised bytes have yet to come: the status is CUT and not TIMED_OUT, so the listener does not
  // wait for them. Chunks of 3 and 2 bytes, "hel" and "lo", join to "hello". Coding names match in
  // any case, two Transfer-Encoding fields count as one list, and gzip is not undone: "ok" comes
  // back as sent.
  const Case cases[] = {
      {"by length", "Content-Length: 5\r\n\r\nhello", Then::NOTHING, 100,
       BodyStatus::COMPLETE, "hello"},
      {"exactly the cap", "Content-Length: 5\r\n\r\nhello", Then::NOTHING, 5,
       BodyStatus::COMPLETE, "hello"},
      {"chunked",
       "Transfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n",
       Then::NOTHING, 100, BodyStatus::COMPLETE, "hello"},
      {"no body", "\r\n", Then::NOTHING, 100, BodyStatus::COMPLETE, ""},
      {"cut at the cap", "Content-Length: 11\r\n\r\nhello world", Then::NOTHING,
       5, BodyStatus::CUT, "hello"},
      {"cut before it all came", "Content-Length: 100\r\n\r\nhello world",
       Then::NOTHING, 5, BodyStatus::CUT, "hello"},
      {"broken off", "Content-Length: 100\r\n\r\nhel", Then::SHUT_DOWN, 1000,
       BodyStatus::BROKEN_OFF, "hel"},
      {"chunked after another coding",
       "Transfer-Encoding: gzip\r\nTransfer-Encoding: CHUNKED\r\n\r\n"
       "2\r\nok\r\n0\r\n\r\n",
       Then::NOTHING, 100, BodyStatus::COMPLETE, "ok"},
      {"bad chunk size", "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n",
       Then::NOTHING, 100, BodyStatus::MALFORMED, ""},
      {"stalled", "Content-Length: 100\r\n\r\nhel", Then::NOTHING, 1000,
       BodyStatus::TIMED_OUT, "hel"},
      {"dripping past the whole-body limit", "Content-Length: 100\r\n\r\nh",
       Then::DRIP, 1000, BodyStatus::TIMED_OUT, ""},
  };
  ListenerGuard guard{bind_or_die()};
  Listener& listener = *guard.listener;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connect_to(*bound_port(listener));
    ASSERT_GE(fd, 0);
    send_text(fd, "POST / HTTP/1.1\r\n" + c.head_and_body);
    // Closes only the sending direction. The server sees the end of the stream 97 bytes short,
    // while the client could still receive a reply.
    if (c.then == Then::SHUT_DOWN) ::shutdown(fd, SHUT_WR);
    std::optional<Request> request = next_request(listener);
    ASSERT_TRUE(request);
    // Taken before read_body, so the measured time spans the whole wait and a slow machine can
    // only lengthen it. The lower bound checked below therefore does not fail by chance.
    const auto asked = Clock::now();
    read_body(std::move(*request), c.cap);
    // Declared before the thread that refers to it, so it is destroyed after that thread.
    std::atomic<bool> stop{false};
    JoiningThread drip;
    if (c.then == Then::DRIP) {
      // A byte every 100 ms stays within the inactivity limit.
      drip = JoiningThread([&] {
        const auto end = Clock::now() + milliseconds(5000);
        // Also ends when a send fails, as it does once the server has closed the connection, and
        // after 5 seconds at the latest.
        while (!stop && Clock::now() < end && loopback::send_text(fd, "x")) {
          std::this_thread::sleep_for(milliseconds(100));
        }
      });
    }
    std::optional<Request> back = next_request(listener, milliseconds(3000));
    // Set before the assertion, because a failed assertion leaves the test at once and the thread
    // would go on sending until its own deadline.
    stop = true;
    ASSERT_TRUE(back);
    EXPECT_EQ(back->body_status, c.status);
    if (c.then == Then::DRIP) {
      EXPECT_GE(Clock::now() - asked, milliseconds(700));
      // How many bytes arrive depends on scheduling, so only the start is checked: the "h" sent
      // with the head and at least one dripped "x".
      EXPECT_TRUE(back->body.starts_with("hx")) << back->body;
    } else {
      EXPECT_EQ(back->body, c.body);
    }
    reply(std::move(*back), 400, {}, Body{});
    // Comes before the close: a thread still sending could otherwise write to a descriptor number
    // that has been given to another connection. It is called for the cases that started no thread
    // as well.
    drip.join();
    ::close(fd);
  }
}

TEST(Listener, ReadsABodyThatCameWithItsHeadAndKeepsWhatFollows) {
  ListenerGuard guard{bind_or_die()};
  Listener& listener = *guard.listener;
  const int fd = connect_to(*bound_port(listener));
  ASSERT_GE(fd, 0);
  // The body and a pipelined request behind it arrive with the head.
  send_text(fd,
            "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"
            "GET /next HTTP/1.1\r\n\r\n");
  std::optional<Request> request = next_request(listener);
  ASSERT_TRUE(request);
  // Content-Length ends the body after "hello", well below the cap of 100. The bytes from "GET
  // /next" on were received along with it, so the listener has to hold on to them for the next
  // request.
  read_body(std::move(*request), 100);
  std::optional<Request> back = next_request(listener);
  ASSERT_TRUE(back);
  EXPECT_EQ(request_target(*back), "/p");
  EXPECT_EQ(back->body_status, BodyStatus::COMPLETE);
  EXPECT_EQ(back->body, "hello");
  reply(std::move(*back), 404, {}, Body{});
  EXPECT_EQ(read_some(fd, milliseconds(2000)).rfind("HTTP/1.1 404", 0), 0u);
  // What followed the body is the next request.
  std::optional<Request> next = next_request(listener);
  ASSERT_TRUE(next);
  EXPECT_EQ(request_target(*next), "/next");
  reply(std::move(*next), 404, {}, Body{});
  ::close(fd);
}

TEST(Listener, SendsTheInterimReplyOnlyWhenTheBodyIsRead) {
  // The client may send its body without waiting for the interim reply;
  // it is sent all the same.
  for (const bool body_with_head : {false, true}) {
    SCOPED_TRACE(body_with_head ? "body with the head" : "body after 100");
    ListenerGuard guard{bind_or_die()};
    Listener& listener = *guard.listener;
    const int fd = connect_to(*bound_port(listener));
    ASSERT_GE(fd, 0);
    // The expectation is spelled in mixed case to show that its value is matched without regard to
    // case.
    send_text(fd, std::string("POST / HTTP/1.1\r\nExpect: 100-CONTINUE\r\n"
                              "Content-Length: 2\r\n\r\n") +
                      (body_with_head ? "{}" : ""));
    std::optional<Request> request = next_request(listener);
    ASSERT_TRUE(request);
    // Handing over the head alone sends nothing, which leaves the caller free to refuse the
    // request before the client uploads its body.
    EXPECT_EQ(read_some(fd, milliseconds(100)), "");
    read_body(std::move(*request), 100);
    // An exact match: the final reply has not been given yet, so nothing may follow the interim
    // one.
    EXPECT_EQ(read_some(fd, milliseconds(2000)),
              "HTTP/1.1 100 Continue\r\n\r\n");
    if (!body_with_head) send_text(fd, "{}");
    std::optional<Request> back = next_request(listener);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->body, "{}");
    reply(std::move(*back), 404, {}, Body{});
    EXPECT_EQ(read_some(fd, milliseconds(2000)).rfind("HTTP/1.1 404", 0), 0u);
    ::close(fd);
  }
}

TEST(Listener, ClosesAConnectionThatSendsNoHeadInTime) {
  ListenerGuard guard{bind_or_die()};
  const int fd = connect_to(*bound_port(*guard.listener));
  ASSERT_GE(fd, 0);
  // The blank line that ends the head is left out on purpose, so the listener keeps waiting for
  // more.
  send_text(fd, "GET / HTTP/1.1\r\n");
  const auto started = Clock::now();
  EXPECT_TRUE(closed_by_server(fd, milliseconds(2000)));
  // A close sooner than this would mean that the listener had not given the client time to finish
  // its head.
  EXPECT_GE(Clock::now() - started, milliseconds(250));
  ::close(fd);
}

// Bytes already in a new connection's socket count as sent, even before
// the server has read them: the browser's request is not taken for an idle
// connection during a flood.
void expect_requests_served_through_a_flood(std::size_t threads) {
  ListenerLimits limits = quick_limits();
  // Kept low so that the flood fills the listener again and again and connections have to be
  // evicted while requests arrive.
  limits.max_connections = 16;
  limits.connection_threads = threads;
  ListenerGuard guard{bind_or_die(IPV4_ONLY, limits)};
  Listener& listener = *guard.listener;
  const std::uint16_t port = *bound_port(listener);
  std::atomic<bool> flooding{true};
  // Ends both threads even if the flags are never cleared, so a hang cannot last beyond a minute.
  const auto end = Clock::now() + milliseconds(60'000);
  JoiningThread flood([&] {
    while (flooding && Clock::now() < end) {
      // Connects and closes without sending a byte, so these connections take up places but never
      // become requests.
      const int fd = connect_to(port);
      if (fd >= 0) ::close(fd);
    }
  });
  std::atomic<bool> serving{true};
  JoiningThread server([&] {
    while (serving && Clock::now() < end) {
      // The short wait lets the loop look at its flag about every 20 ms when nothing arrives.
      Result<std::optional<Request>> got = receive(listener, milliseconds(20));
      if (got.ok() && got.value()) {
        reply(std::move(*got.value()), 404, {}, Body{});
      }
    }
  });
  // A client descheduled between its connect and its send looks idle for
  // that moment and may lose its place, as any connection may under a
  // flood; a browser then tries again on a new connection, so each request
  // here has a few tries.
  constexpr int REQUESTS = 200;
  constexpr int TRIES = 3;
  int answered = 0;
  for (int i = 0; i < REQUESTS; ++i) {
    for (int attempt = 0; attempt < TRIES; ++attempt) {
      // 12 is the length of "HTTP/1.1 404", the only part of the answer that is compared.
      if (loopback::exchange(port, "GET / HTTP/1.1\r\n\r\n", 12)
              .starts_with("HTTP/1.1 404")) {
        ++answered;
        break;
      }
    }
  }
  // Both flags are cleared before the threads are joined at the end of the scope. The threads were
  // declared after the listener and the flags they refer to, so they are gone before those are
  // destroyed.
  flooding = false;
  serving = false;
  // Multiplying first keeps the integer division exact: 200 * 99 / 100 is 198, so at most two
  // requests may fail all three of their tries.
  EXPECT_GE(answered, REQUESTS * 99 / 100);
}

void expect_every_request_taken_answered(std::size_t threads) {
  ListenerLimits limits = quick_limits();
  // As many places as there are clients. A connection may be refused or evicted before its request
  // is taken, and that is no failure here: the rule is only that taken requests are answered.
  limits.max_connections = 8;
  limits.connection_threads = threads;
  ListenerGuard guard{bind_or_die(IPV4_ONLY, limits)};
  Listener& listener = *guard.listener;
  const std::uint16_t port = *bound_port(listener);
  std::mutex mutex;
  std::set<std::string> taken;     // guarded by mutex
  std::set<std::string> answered;  // guarded by mutex
  std::atomic<bool> serving{true};
  const auto end = Clock::now() + milliseconds(60'000);
  JoiningThread server([&] {
    while (serving && Clock::now() < end) {
      Result<std::optional<Request>> got = receive(listener, milliseconds(20));
      if (!got.ok() || !got.value()) continue;
      {
        // The target is copied and recorded before reply moves the request away. The lock covers
        // just the insertion, so clients that record an answer do not wait for a reply to be sent.
        const std::lock_guard<std::mutex> hold(mutex);
        taken.insert(std::string(request_target(*got.value())));
      }
      reply(std::move(*got.value()), 404, {}, Body{});
    }
  });
  std::vector<JoiningThread> clients;
  clients.reserve(8);
  for (int client = 0; client < 8; ++client) {
    // client is captured by value because the loop changes it while the threads run; everything
    // else is shared by reference.
    clients.emplace_back([&, client] {
      for (int i = 0; i < 150; ++i) {
        // Unique to one request, such as "/3-17" for client 3 and round 17, so an entry in either
        // set stands for exactly one exchange.
        const std::string target =
            "/" + std::to_string(client) + "-" + std::to_string(i);
        // Every other connection sends its head in two parts, so that
        // heads complete while new connections are coming in.
        const int fd = connect_to(port);
        if (fd < 0) continue;
        const std::string request = "GET " + target + " HTTP/1.1\r\n\r\n";
        bool sent = false;
        if (i % 2 == 0) {
          sent = loopback::send_text(fd, request);
        } else {
          // The first 10 characters never hold a complete head: "GET /3-17 HTTP/1.1" is split
          // right after the space behind the target. The request can be handed over only once the
          // second part is in.
          sent = loopback::send_text(fd, request.substr(0, 10));
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          sent = sent && loopback::send_text(fd, request.substr(10));
        }
        // A lost connection or a missing answer is not reported here. It counts only if the server
        // recorded the target as taken, which is checked after the threads have ended.
        if (sent &&
            read_some(fd, milliseconds(2000), 12).starts_with("HTTP/1.1 404")) {
          const std::lock_guard<std::mutex> hold(mutex);
          answered.insert(target);
        }
        ::close(fd);
      }
    });
  }
  // Clients finish before the server is stopped, since they wait for its replies; the other way
  // round, requests could go unanswered merely because nobody was taking them.
  clients.clear();  // joins
  std::this_thread::sleep_for(milliseconds(100));
  serving = false;
  server.join();
  const std::lock_guard<std::mutex> hold(mutex);
  // Without this, the loop below would pass trivially if no request had got through.
  EXPECT_GT(taken.size(), 0u);
  for (const std::string& target : taken) {
    EXPECT_TRUE(answered.contains(target)) << target << " taken, not answered";
  }
}

TEST(Listener, AFloodOfEmptyConnectionsDoesNotTurnRequestsAway) {
  for (const std::size_t threads : {1, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " I/O threads");
    expect_requests_served_through_a_flood(threads);
  }
}

// Eviction runs on the thread that owns the connections, so a request that
// has been handed over is never cut under its holder: every request taken
// gets its reply, however hard new connections push.
TEST(Listener, EveryRequestHandedOverGetsItsReplyUnderEviction) {
  for (const std::size_t threads : {1, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " I/O threads");
    expect_every_request_taken_answered(threads);
  }
}

TEST(Listener, ReadsBodiesOnEveryThreadOfTheListener) {
  ListenerLimits limits = quick_limits();
  limits.connection_threads = 4;
  ListenerGuard guard{bind_or_die(IPV4_ONLY, limits)};
  Listener& listener = *guard.listener;
  std::vector<int> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(connect_to(*bound_port(listener)));
    send_text(clients.back(), "POST /" + std::to_string(i) +
                                  " HTTP/1.1\r\nContent-Length: 2\r\n\r\n");
  }
  // Takes all eight heads and asks for their bodies before any body byte is sent, so eight reads
  // are pending at once. Requests may come out in a different order from the one in which the
  // clients connected.
  for (int i = 0; i < 8; ++i) {
    std::optional<Request> head = next_request(listener);
    ASSERT_TRUE(head);
    read_body(std::move(*head), 100);
  }
  for (const int fd : clients) send_text(fd, "ok");
  // Collects targets because the order of return is not fixed. Eight distinct entries from eight
  // returns mean that none was lost and none came back twice.
  std::set<std::string> read;
  for (int i = 0; i < 8; ++i) {
    std::optional<Request> back = next_request(listener);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->body_status, BodyStatus::COMPLETE);
    EXPECT_EQ(back->body, "ok");
    read.insert(std::string(request_target(*back)));
    reply(std::move(*back), 404, {}, Body{});
  }
  EXPECT_EQ(read.size(), 8u);
  for (const int fd : clients) {
    EXPECT_EQ(read_some(fd, milliseconds(2000)).rfind("HTTP/1.1 404", 0), 0u);
    ::close(fd);
  }
}

// What the server sends on `fd` until it closes, within two seconds.
std::string read_to_close(int fd) {
  std::string got;
  char buffer[4096];
  pollfd waiting{fd, POLLIN, 0};
  // The 2000 ms start afresh with each wait, so a long answer is read for as long as data keeps
  // coming. The caller cannot tell from the result whether reading ended by a close or by a
  // timeout.
  while (::poll(&waiting, 1, 2000) > 0) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // 0 is an orderly close and -1 an error such as a reset; either way, what had arrived until
    // then is returned.
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  // The search resumes one character after a match, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Heads that the server refuses by itself with `status` and close; the
// request that follows on the same connection is never read.
TEST(Framing, RefusesAndReadsNothingAfter) {
  struct Case {
    const char* name;
    // Stops short of the blank line, which the loop adds.
    std::string head;
    unsigned status;
  };
  // In these cases chunked has to appear exactly once and as the last coding, across all
  // Transfer-Encoding fields, and lines have to end in CR LF. The last head is well formed but
  // names HTTP/2.0, so it gets 505 instead of 400.
  const Case cases[] = {
      {"chunked twice",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n", 400},
      {"chunked twice without a space",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked,chunked\r\n", 400},
      {"chunked, then another coding, then chunked",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip, chunked\r\n", 400},
      {"chunked in two fields",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: chunked\r\n",
       400},
      {"chunked not last",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n", 400},
      {"no chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n", 400},
      {"a bare LF ends the request line", "GET / HTTP/1.1\n", 400},
      {"a bare LF ends a header", "GET / HTTP/1.1\r\nHost: x\n", 400},
      {"a lone CR in a header", "GET / HTTP/1.1\r\nHost: a\rb\r\n", 400},
      {"a version of its own", "GET / HTTP/2.0\r\n", 505},
  };
  Listener listener = bind_or_die();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connect_to(*bound_port(listener));
    ASSERT_GE(fd, 0);
    // Adds the blank line, an empty chunked body and a second request. A server that let the head
    // through as chunked would find /second neatly framed behind it and answer twice.
    send_text(fd, c.head + "\r\n0\r\n\r\nGET /second HTTP/1.1\r\n\r\n");
    const std::string answer = read_to_close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u)
        << answer;
    EXPECT_EQ(count_of(answer, "HTTP/1.1"), 1u) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos);
    // The refusal happens inside the listener, so the refused head must not turn up as a request
    // either.
    Result<std::optional<Request>> none = receive(listener, milliseconds(20));
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none.value().has_value());
    ::close(fd);
  }
}

// A copy would leave two holders of one connection, each able to answer it or to close it when
// dropped.
static_assert(!std::is_copy_constructible_v<Request> &&
              !std::is_copy_assignable_v<Request>);
static_assert(!std::is_copy_constructible_v<Listener> &&
              !std::is_copy_assignable_v<Listener>);

TEST(Request, DroppedUnansweredItClosesItsConnection) {
  Listener listener = bind_or_die();
  for (const bool by_assignment : {false, true}) {
    SCOPED_TRACE(by_assignment ? "assigned over" : "destroyed");
    const int fd = connect_to(*bound_port(listener));
    ASSERT_GE(fd, 0);
    send_text(fd, "GET / HTTP/1.1\r\n\r\n");
    std::optional<Request> request = next_request(listener);
    ASSERT_TRUE(request);
    // Assigning an empty Request over a held one has to let go of the old connection just as
    // destruction does; otherwise the client would be left waiting.
    if (by_assignment) {
      *request = Request();
    } else {
      request.reset();
    }
    EXPECT_TRUE(closed_by_server(fd, milliseconds(2000)));
    ::close(fd);
  }
}

TEST(Listener, AReplyGivenBeforeClosingIsDeliveredWhole) {
  // 1 << 20 is 1048576, the Content-Length expected below. A page this large is unlikely to fit
  // into the socket buffers at once, so part of it is probably still unsent when the listener is
  // closed. Being static, it outlives the listeners in the loop.
  static const std::string PAGE(std::size_t{1} << 20, 'p');
  for (const std::size_t threads : {1, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " I/O threads");
    ListenerLimits limits = quick_limits();
    limits.connection_threads = threads;
    Listener listener = bind_or_die(IPV4_ONLY, limits);
    const int fd = connect_to(*bound_port(listener));
    ASSERT_GE(fd, 0);
    send_text(fd, "GET / HTTP/1.1\r\n\r\n");
    std::optional<Request> request = next_request(listener);
    ASSERT_TRUE(request);
    reply(std::move(*request), 200, {}, Body{nullptr, PAGE});
    // Called straight after reply, before the client has read a byte, so closing has to finish
    // sending what was already given.
    close_listener(std::move(listener));
    const std::string answer = read_to_close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_TRUE(answer.ends_with("\r\nContent-Length: 1048576\r\n\r\n" + PAGE));
    ::close(fd);
  }
}

TEST(Listener, ClosingReleasesThePortAndCutsConnections) {
  Listener listener = bind_or_die(ListenAddresses{});
  const std::uint16_t port = *bound_port(listener);
  // This connection sends nothing and has no reply due, so closing may cut it at once, unlike one
  // with a reply under way.
  const int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  close_listener(std::move(listener));
  EXPECT_TRUE(closed_by_server(fd, milliseconds(1000)));
  // New connections have to fail on both families. Without IPv6 the second check holds anyway, so
  // this test needs no skip.
  EXPECT_EQ(connect_to(port), -1);
  EXPECT_EQ(connect_to6(port), -1);
  ::close(fd);
}

}  // namespace
}  // namespace zelto::http
