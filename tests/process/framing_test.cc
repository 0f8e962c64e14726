// Requests whose framing two HTTP parsers could read differently: a
// Transfer-Encoding list other than one "chunked" at its end, and a head
// whose lines end in a bare LF or hold a lone CR. Each gets 400, and
// nothing the client sent after it is answered. Built with the lock-out
// tests (-DZELTO_LOCKOUT_TESTS=ON).
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "harness.h"

namespace zelto {
namespace {

struct FramingCase {
  std::string name;
  std::string request;  // with marks for fill_marks
};

// What follows each refused request on the same connection; it must never
// be answered.
constexpr std::string_view SECOND_REQUEST =
    "GET /zelto-logo.png HTTP/1.1\r\nHost: {H}\r\n\r\n";

constexpr std::string_view CHUNKED_BODY = "5\r\nhello\r\n0\r\n\r\n";

std::string callback_with_coding(std::string_view coding_headers) {
  return "POST /callback HTTP/1.1\r\nHost: {H}\r\nOrigin: {O}\r\n"
         "Content-Type: application/json\r\n" +
         std::string(coding_headers) + "\r\n" + std::string(CHUNKED_BODY);
}

// Sends `request` and the second request at once on one connection to
// `port`: the reply must be one 400, then the end of the connection.
void expect_refused_and_closed(std::uint16_t port, const std::string& request) {
  ConnectOutcome connected = connect_loopback(port, soon());
  ASSERT_EQ(connected.error, 0);
  Connection& connection = connected.connection;
  ASSERT_TRUE(send_bytes(
      connection, fill_marks(request + std::string(SECOND_REQUEST), port),
      soon()));
  Result<HttpResponse> response = read_response(connection, soon());
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response.value().status, 400) << response.value().status_line;
  EXPECT_TRUE(wait_peer_closed(connection, soon()))
      << "the connection stays open after the refusal";
  EXPECT_EQ(connection.received, "")
      << "something was answered after the refusal";
}

// Runs the cases against one session, which must go on serving.
void expect_all_refused(const std::vector<FramingCase>& cases) {
  std::unique_ptr<NativeProcess> native = start_native();
  ASSERT_TRUE(native);
  const std::optional<std::uint16_t> port = start_session(*native);
  ASSERT_TRUE(port.has_value());
  for (const FramingCase& test : cases) {
    SCOPED_TRACE(test.name);
    expect_refused_and_closed(*port, test.request);
  }
  expect_still_serving(*native, *port);
}

TEST(Framing, TransferCodingsOtherThanOneFinalChunkedAreRefused) {
  const std::vector<FramingCase> cases = {
      {"chunked twice",
       callback_with_coding("Transfer-Encoding: chunked, chunked\r\n")},
      {"chunked twice without a blank",
       callback_with_coding("Transfer-Encoding: chunked,chunked\r\n")},
      {"chunked around gzip",
       callback_with_coding("Transfer-Encoding: chunked, gzip, chunked\r\n")},
      {"chunked in two headers",
       callback_with_coding("Transfer-Encoding: chunked\r\n"
                            "Transfer-Encoding: chunked\r\n")},
  };
  expect_all_refused(cases);
}

TEST(Framing, BareLineFeedsAndLoneCarriageReturnsAreRefused) {
  const std::vector<FramingCase> cases = {
      {"request line ending in a bare LF", "GET / HTTP/1.1\n\n"},
      {"request line ending in a bare LF before a whole request",
       "GET / HTTP/1.1\n\nGET / HTTP/1.1\r\nHost: {H}\r\n\r\n"},
      {"header line ending in a bare LF",
       "GET / HTTP/1.1\r\nHost: {H}\nAccept: */*\r\n\r\n"},
      {"lone CR inside a header value",
       "GET / HTTP/1.1\r\nHost: {H}\r\nAccept: a\rb\r\n\r\n"},
  };
  expect_all_refused(cases);
}

}  // namespace
}  // namespace zelto
