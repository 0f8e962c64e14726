#include "http/server.h"

#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/loopback_client_for_tests.h"

namespace zelto::http {
namespace {

using std::chrono::milliseconds;
using loopback::closed_by_server;
using loopback::connect_to;
using loopback::read_some;

void send_text(int fd, std::string_view text) {
  ASSERT_TRUE(loopback::send_text(fd, text));
}

TEST(BindListener, ReportsTheSystemErrorWithItsNumber) {
  Result<Listener> first = bind_listener("127.0.0.1:0");
  ASSERT_TRUE(first.ok());
  const std::uint16_t port = *bound_port(first.value());
  Result<Listener> second =
      bind_listener("127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), std::string(std::strerror(EADDRINUSE)) +
                                " (os error " + std::to_string(EADDRINUSE) +
                                ")");
  close_listener(std::move(first).value());
}

TEST(Listener, HandsOverRequestsAndAnswersThem) {
  Result<Listener> bound = bind_listener("127.0.0.1:0");
  ASSERT_TRUE(bound.ok());
  Listener listener = std::move(bound).value();
  const int fd = connect_to(*bound_port(listener));
  ASSERT_GE(fd, 0);
  send_text(fd, "GET /a?b HTTP/1.1\r\nHost: x\r\nhost:  y \r\n\r\n");
  Result<std::optional<Request>> received = receive(listener, milliseconds(2000));
  ASSERT_TRUE(received.ok());
  ASSERT_TRUE(received.value().has_value());
  Request request = std::move(*received.value());
  EXPECT_EQ(request_method(request), "GET");
  EXPECT_EQ(request_target(request), "/a?b");
  const std::vector<HeaderView> headers = request_headers(request);
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0].name, "Host");
  EXPECT_EQ(headers[0].value, "x");
  EXPECT_EQ(headers[1].name, "host");
  EXPECT_EQ(headers[1].value, "y");
  const ReplyHeader reply_headers[] = {{"Content-Type", "text/plain"},
                                       {"Cache-Control", "no-store"}};
  reply(std::move(request), 200, reply_headers, Body{nullptr, "hello"});
  const std::string answer = read_some(fd, milliseconds(2000));
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                         "Cache-Control: no-store\r\nDate: ",
                         0),
            0u)
      << answer;
  EXPECT_NE(answer.find("\r\nServer: zelto-native\r\n"), std::string::npos);
  EXPECT_TRUE(answer.ends_with("\r\nContent-Length: 5\r\n\r\nhello")) << answer;
  // Nothing more arrived: the next wait times out.
  Result<std::optional<Request>> none = receive(listener, milliseconds(50));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value().has_value());
  ::close(fd);
  close_listener(std::move(listener));
}

TEST(Listener, AFullListenerClosesTheConnectionThatWaitedLongest) {
  Result<Listener> bound = bind_listener("127.0.0.1:0");
  ASSERT_TRUE(bound.ok());
  Listener listener = std::move(bound).value();
  const std::uint16_t port = *bound_port(listener);
  std::vector<int> idle;
  for (std::size_t i = 0; i < MAX_CONNECTIONS; ++i) {
    idle.push_back(connect_to(port));
    ASSERT_GE(idle.back(), 0);
    // Let the server take them in this order.
    if (i == 0) std::this_thread::sleep_for(milliseconds(50));
  }
  std::this_thread::sleep_for(milliseconds(200));
  const int fresh = connect_to(port);
  ASSERT_GE(fresh, 0);
  send_text(fresh, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  Result<std::optional<Request>> received = receive(listener, milliseconds(2000));
  ASSERT_TRUE(received.ok());
  ASSERT_TRUE(received.value().has_value());
  EXPECT_TRUE(closed_by_server(idle.front(), milliseconds(1000)));
  EXPECT_FALSE(closed_by_server(idle.back(), milliseconds(100)));
  reply(std::move(*received.value()), 404, {}, Body{});
  EXPECT_EQ(read_some(fresh, milliseconds(2000)).rfind("HTTP/1.1 404", 0), 0u);
  for (int fd : idle) ::close(fd);
  ::close(fresh);
  close_listener(std::move(listener));
}

TEST(Listener, ClosingReleasesThePortAndCutsConnections) {
  Result<Listener> bound = bind_listener("127.0.0.1:0");
  ASSERT_TRUE(bound.ok());
  Listener listener = std::move(bound).value();
  const std::uint16_t port = *bound_port(listener);
  const int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  close_listener(std::move(listener));
  EXPECT_TRUE(closed_by_server(fd, milliseconds(1000)));
  EXPECT_EQ(connect_to(port), -1);
  ::close(fd);
}

}  // namespace
}  // namespace zelto::http
