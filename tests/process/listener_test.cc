// The sign-in listener of a running zelto-native, over raw loopback TCP:
// the page, the logo, the Host and Origin guard, the routes, connection
// handling and the server's own refusals.
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

#include "harness.h"
#include "oauth/logo.h"
#include "support/joining_thread.h"

namespace zelto {
namespace {

using std::chrono::milliseconds;

// A 403 or 404: the status, nothing of the program's, an empty body.
void expect_bare_status(const HttpResponse& response, int status) {
  EXPECT_EQ(response.status, status) << response.status_line;
  EXPECT_EQ(response.body, "");
  EXPECT_TRUE(header_values(response, "Content-Type").empty());
  EXPECT_TRUE(header_values(response, "Cache-Control").empty());
}

// Checks the head shared by the page and the logo. Comparing the whole list of values means
// exactly one header of each name with exactly that value. A second Cache-Control, say, fails even
// if one of the two is right.
void expect_page_headers(const HttpResponse& response,
                         std::string_view content_type) {
  // The 13 characters run up to and including the space after 200, so the version and the code are
  // fixed while the reason phrase is left free.
  EXPECT_EQ(response.status_line.substr(0, 13), "HTTP/1.1 200 ")
      << response.status_line;
  EXPECT_EQ(header_values(response, "Content-Type"),
            std::vector<std::string>{std::string(content_type)});
  EXPECT_EQ(header_values(response, "Cache-Control"),
            std::vector<std::string>{"no-store"});
  // Both positions start at 0, so a missing Cache-Control fails the last check, as no position is
  // less than 0. A missing Content-Type could slip past it, but has already failed the list
  // comparison above. With Content-Type at 1 and Cache-Control at 3 the check is 1 < 3 and passes.
  std::size_t content_type_at = 0;
  std::size_t cache_control_at = 0;
  for (std::size_t i = 0; i < response.headers.size(); ++i) {
    if (response.headers[i].first == "Content-Type") content_type_at = i;
    if (response.headers[i].first == "Cache-Control") cache_control_at = i;
  }
  EXPECT_LT(content_type_at, cache_control_at) << "Content-Type comes first";
}

// Gives each test a fresh process with one started session, so a test may leave connections or
// refusals behind without touching the next. The tests reach the process through `native` and its
// listener through `port`.
class SignInListener : public ::testing::Test {
 protected:
  void SetUp() override {
    native = start_native();
    // A fatal failure here leaves SetUp at once, and the test body is then not run. TearDown still
    // is, which is why it looks at `native` before using it.
    ASSERT_TRUE(native);
    const std::optional<std::uint16_t> started = start_session(*native);
    ASSERT_TRUE(started.has_value());
    port = *started;
  }

  void TearDown() override {
    if (native) {
      // Applies to every test of the fixture: whatever a client sends or breaks off, the program
      // must write nothing to its standard error.
      EXPECT_EQ(stderr_text(*native), "");
    }
  }

  // GET "/" as a browser sends it; the body of a 200 reply.
  std::string page() const {
    Result<HttpResponse> response =
        exchange(port, get_request(port, "/"), soon());
    // The ASSERT macros return without a value and so cannot be used in a function that returns a
    // string. A failed exchange is recorded here and turned into "" below, and a caller that
    // compares against the page has to reckon with that.
    EXPECT_TRUE(response.ok()) << response.error();
    if (!response.ok()) return "";
    EXPECT_EQ(response.value().status, 200);
    return response.value().body;
  }

  std::unique_ptr<NativeProcess> native;
  std::uint16_t port = 0;
};

TEST_F(SignInListener, ServesThePage) {
  Result<HttpResponse> first = exchange(port, get_request(port, "/"), soon());
  ASSERT_TRUE(first.ok()) << first.error();
  expect_page_headers(first.value(), "text/html; charset=utf-8");
  const std::string& body = first.value().body;
  EXPECT_EQ(body.substr(0, 15), "<!doctype html>");
  const std::string_view end = "</script></body></html>";
  // The size is compared first because the subtraction is unsigned: for a body shorter than `end`
  // it would wrap to a huge position, and compare() would throw instead of failing the check.
  EXPECT_TRUE(body.size() > end.size() &&
              body.compare(body.size() - end.size(), end.size(), end) == 0)
      << "the page ends with " << end;
  // The state and the configuration must stand in the page exactly as page_script_line writes
  // them; a difference in quoting or spacing is enough to fail.
  EXPECT_NE(body.find(page_script_line(STATE, CONFIG_PAGE)), std::string::npos)
      << "wanted " << page_script_line(STATE, CONFIG_PAGE);
  EXPECT_EQ(body.find('\r'), std::string::npos);
  // This is the path that ServesTheLogo asks for; page and route have to change together.
  EXPECT_NE(body.find("src=\"/zelto-logo.png\""), std::string::npos);

  Result<HttpResponse> second = exchange(port, get_request(port, "/"), soon());
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second.value().status, 200);
  // Comparing inside EXPECT_TRUE keeps a failure short, where EXPECT_EQ would print both pages in
  // full. The same form is used for the logo, whose bytes are not text.
  EXPECT_TRUE(second.value().body == body) << "two GETs, two pages";
}

TEST_F(SignInListener, ServesTheLogo) {
  Result<HttpResponse> logo =
      exchange(port, get_request(port, "/zelto-logo.png"), soon());
  ASSERT_TRUE(logo.ok()) << logo.error();
  expect_page_headers(logo.value(), "image/png");
  EXPECT_EQ(logo.value().body.size(), LOGO_PNG.size());
  EXPECT_TRUE(logo.value().body == LOGO_PNG) << "the built-in bytes";
  // The eight bytes every PNG file starts with. The literal holds no zero byte, so comparing it as
  // a C string covers all eight, and the hex escape ends before "P", which is no hex digit.
  EXPECT_EQ(logo.value().body.substr(0, 8), "\x89PNG\r\n\x1a\n");
#ifdef ZELTO_SOURCE_DIR
  // Where the source tree is known, the reply is also held against the asset file, so a built-in
  // copy that no longer matches it shows up here. Binary mode keeps line-end bytes as they are on
  // every platform.
  std::ifstream file(ZELTO_SOURCE_DIR "/assets/zelto-logo.png",
                     std::ios::binary);
  ASSERT_TRUE(file.good());
  // The braces matter: with parentheses this line could be read as the declaration of a function.
  // The stream buffer iterators take each byte unchanged and skip no white space.
  const std::string asset{std::istreambuf_iterator<char>(file),
                          std::istreambuf_iterator<char>()};
  EXPECT_TRUE(logo.value().body == asset) << "the bytes of the asset";
#endif
}

TEST_F(SignInListener, GuardAdmitsOnlyItsOwnHostAndOrigin) {
  struct GuardCase {
    std::string name;
    std::string request;
    int status;
  };
  // {H}, {O} and {P} are replaced by fill_marks once the port is known. The table pins these
  // rules: header names match in any letter case, but values only exactly, apart from blanks
  // around them. One right Host among several is enough, while a single wrong Origin refuses the
  // request even beside a right one. A request without Origin is admitted, one with an empty
  // Origin is not. The last three cases would be 404 or 200 by their route, so their 403 shows
  // that the guard decides first.
  const std::vector<GuardCase> cases = {
      {"Host as browsers send it", "GET / HTTP/1.1\r\nHost: {H}\r\n\r\n", 200},
      {"header name host", "GET / HTTP/1.1\r\nhost: {H}\r\n\r\n", 200},
      {"header name HOST", "GET / HTTP/1.1\r\nHOST: {H}\r\n\r\n", 200},
      {"no blank after the colon", "GET / HTTP/1.1\r\nHost:{H}\r\n\r\n", 200},
      {"blanks around the value", "GET / HTTP/1.1\r\nHost: \t {H} \t\r\n\r\n",
       200},
      {"first Host wrong, second right",
       "GET / HTTP/1.1\r\nHost: localhost:1\r\nHost: {H}\r\n\r\n", 200},
      {"first Host right, second wrong",
       "GET / HTTP/1.1\r\nHost: {H}\r\nHost: 127.0.0.1:{P}\r\n\r\n", 200},
      {"Origin equal", "GET / HTTP/1.1\r\nHost: {H}\r\nOrigin: {O}\r\n\r\n",
       200},
      {"header name origin",
       "GET / HTTP/1.1\r\nHost: {H}\r\norigin: {O}\r\n\r\n", 200},
      {"two equal Origins",
       "GET / HTTP/1.1\r\nOrigin: {O}\r\nHost: {H}\r\nOrigin: {O}\r\n\r\n",
       200},
      {"HTTP/1.0 with Host", "GET / HTTP/1.0\r\nHost: {H}\r\n\r\n", 200},
      {"Host 127.0.0.1", "GET / HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n", 403},
      {"Host in capitals", "GET / HTTP/1.1\r\nHost: LOCALHOST:{P}\r\n\r\n",
       403},
      {"Host with one capital", "GET / HTTP/1.1\r\nHost: Localhost:{P}\r\n\r\n",
       403},
      {"Host without port", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", 403},
      {"Host with a leading zero",
       "GET / HTTP/1.1\r\nHost: localhost:0{P}\r\n\r\n", 403},
      {"Host with a trailing dot",
       "GET / HTTP/1.1\r\nHost: localhost.:{P}\r\n\r\n", 403},
      {"Host with a slash", "GET / HTTP/1.1\r\nHost: {H}/\r\n\r\n", 403},
      {"Host of another port", "GET / HTTP/1.1\r\nHost: localhost:1\r\n\r\n",
       403},
      {"empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", 403},
      {"no Host", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", 403},
      {"the Host value in another header",
       "GET / HTTP/1.1\r\nX-Host: {H}\r\n\r\n", 403},
      {"HTTP/1.0 without any header", "GET / HTTP/1.0\r\n\r\n", 403},
      {"Origin null", "GET / HTTP/1.1\r\nHost: {H}\r\nOrigin: null\r\n\r\n",
       403},
      {"Origin https",
       "GET / HTTP/1.1\r\nHost: {H}\r\nOrigin: https://{H}\r\n\r\n", 403},
      {"Origin 127.0.0.1",
       "GET / HTTP/1.1\r\nHost: {H}\r\nOrigin: http://127.0.0.1:{P}\r\n\r\n",
       403},
      {"Origin with a trailing slash",
       "GET / HTTP/1.1\r\nHost: {H}\r\nOrigin: {O}/\r\n\r\n", 403},
      {"Origin in capitals",
       "GET / HTTP/1.1\r\nHost: {H}\r\nOrigin: HTTP://LOCALHOST:{P}\r\n\r\n",
       403},
      {"empty Origin", "GET / HTTP/1.1\r\nHost: {H}\r\nOrigin:\r\n\r\n", 403},
      {"two Origins, the second wrong",
       "GET / HTTP/1.1\r\nHost: {H}\r\nOrigin: {O}\r\nOrigin: null\r\n\r\n",
       403},
      {"two Origins, the first wrong",
       "GET / HTTP/1.1\r\nHost: {H}\r\norigin: http://evil.example\r\n"
       "Origin: {O}\r\n\r\n",
       403},
      {"guard before routing: unknown path",
       "GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n", 403},
      {"guard before routing: logo",
       "GET /zelto-logo.png HTTP/1.1\r\nHost: {H}\r\nOrigin: null\r\n\r\n",
       403},
      {"guard before routing: HEAD",
       "HEAD / HTTP/1.1\r\nHost: localhost\r\n\r\n", 403},
  };
  const std::string expected_page = page();
  // page() gives "" when it fails; without this stop each admitted case would be compared with an
  // empty page and report a misleading difference.
  ASSERT_FALSE(expected_page.empty());
  for (const GuardCase& test : cases) {
    SCOPED_TRACE(test.name);
    // rfind with position 0 can match only at the very start, so this asks whether the request
    // begins with HEAD. exchange() has to be told, because a reply to HEAD carries no body
    // whatever length its headers give.
    const bool head = test.request.rfind("HEAD", 0) == 0;
    Result<HttpResponse> response =
        exchange(port, fill_marks(test.request, port), soon(), head);
    ASSERT_TRUE(response.ok()) << response.error();
    if (test.status == 200) {
      EXPECT_EQ(response.value().status, 200) << response.value().status_line;
      EXPECT_TRUE(response.value().body == expected_page);
    } else {
      expect_bare_status(response.value(), test.status);
    }
  }
  expect_still_serving(*native, port);
}

TEST_F(SignInListener, GuardRefusesCallbacksForOtherHostsAndOrigins) {
  // The body carries the right state, so the headers are the only thing wrong with these requests
  // and the 403 must come from the guard.
  const std::string body = page_posting(STATE, R"({"idToken":"t"})");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Host 127.0.0.1", "Host: 127.0.0.1:{P}\r\n"},
      {"Origin of another site",
       "Host: {H}\r\nOrigin: https://evil.example\r\n"},
      {"Origin null", "Host: {H}\r\nOrigin: null\r\n"},
  };
  for (const auto& [name, headers] : cases) {
    SCOPED_TRACE(name);
    // Only the head goes through fill_marks. The body is added afterwards, so the Content-Length
    // taken from it is the number of bytes really sent.
    std::string request =
        fill_marks("POST /callback HTTP/1.1\r\n" + headers, port);
    request += "Content-Type: application/json\r\nContent-Length: ";
    request += std::to_string(body.size()) + "\r\n\r\n" + body;
    Result<HttpResponse> response = exchange(port, request, soon());
    ASSERT_TRUE(response.ok()) << response.error();
    expect_bare_status(response.value(), 403);
  }
  expect_still_serving(*native, port);
}

TEST_F(SignInListener, EverythingElseIsNotFound) {
  // Some of these carry a body the callback would accept: only POST
  // "/callback" exactly is the callback.
  const std::string body = page_posting(STATE, R"({"idToken":"t"})");
  // This text passes through fill_marks together with the head it is added to. The body must
  // therefore contain none of the marks, or its length would change after Content-Length has been
  // written.
  const std::string with_body =
      "Content-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  struct RouteCase {
    std::string name;
    std::string request;
  };
  // Each request names the right Host, and the one Origin is right too, so the guard lets them all
  // through and the 404 comes from routing. Method and target are compared as they arrive: no
  // query is cut off, no letter case folded and nothing decoded. "/zelto%2Dlogo.png", for one,
  // would be the logo's path once decoded, and is still not found.
  const std::vector<RouteCase> cases = {
      {"HEAD /", "HEAD / HTTP/1.1\r\nHost: {H}\r\n\r\n"},
      {"get in small letters", "get / HTTP/1.1\r\nHost: {H}\r\n\r\n"},
      {"query string", "GET /?x=1 HTTP/1.1\r\nHost: {H}\r\n\r\n"},
      {"empty query", "GET /? HTTP/1.1\r\nHost: {H}\r\n\r\n"},
      {"double slash", "GET // HTTP/1.1\r\nHost: {H}\r\n\r\n"},
      {"other path", "GET /index.html HTTP/1.1\r\nHost: {H}\r\n\r\n"},
      {"absolute form", "GET http://{H}/ HTTP/1.1\r\nHost: {H}\r\n\r\n"},
      {"logo with a query",
       "GET /zelto-logo.png?v=1 HTTP/1.1\r\nHost: {H}\r\n\r\n"},
      {"logo in other letter case",
       "GET /Zelto-Logo.png HTTP/1.1\r\nHost: {H}\r\n\r\n"},
      {"logo percent-encoded",
       "GET /zelto%2Dlogo.png HTTP/1.1\r\nHost: {H}\r\n\r\n"},
      {"logo with a trailing slash",
       "GET /zelto-logo.png/ HTTP/1.1\r\nHost: {H}\r\n\r\n"},
      {"POST of the logo",
       "POST /zelto-logo.png HTTP/1.1\r\nHost: {H}\r\nContent-Length: "
       "0\r\n\r\n"},
      {"GET /callback", "GET /callback HTTP/1.1\r\nHost: {H}\r\n\r\n"},
      {"POST /", "POST / HTTP/1.1\r\nHost: {H}\r\n" + with_body},
      {"PUT /callback", "PUT /callback HTTP/1.1\r\nHost: {H}\r\n" + with_body},
      {"post in small letters",
       "post /callback HTTP/1.1\r\nHost: {H}\r\n" + with_body},
      {"callback with a query",
       "POST /callback?x=1 HTTP/1.1\r\nHost: {H}\r\n" + with_body},
      {"callback with a trailing slash",
       "POST /callback/ HTTP/1.1\r\nHost: {H}\r\n" + with_body},
      {"Callback in capitals",
       "POST /Callback HTTP/1.1\r\nHost: {H}\r\n" + with_body},
      {"DELETE /", "DELETE / HTTP/1.1\r\nHost: {H}\r\n\r\n"},
      {"OPTIONS /", "OPTIONS / HTTP/1.1\r\nHost: {H}\r\nOrigin: {O}\r\n\r\n"},
  };
  for (const RouteCase& test : cases) {
    SCOPED_TRACE(test.name);
    const bool head = test.request.rfind("HEAD", 0) == 0;
    Result<HttpResponse> response =
        exchange(port, fill_marks(test.request, port), soon(), head);
    ASSERT_TRUE(response.ok()) << response.error();
    // A known path with the wrong method, such as DELETE / or PUT /callback, is also a plain 404,
    // not a 405 that would tell the path exists.
    expect_bare_status(response.value(), 404);
  }
  expect_still_serving(*native, port);
}

TEST_F(SignInListener, SeveralRequestsOnOneConnection) {
  const std::string expected_page = page();
  ConnectOutcome connected = connect_loopback(port, soon());
  ASSERT_EQ(connected.error, 0);
  // Only a reference: `connected` owns the connection and has to live until the last reply has
  // been read.
  Connection& connection = connected.connection;

  // One after the other.
  const std::vector<std::pair<std::string, int>> sequence = {
      {get_request(port, "/"), 200},
      {get_request(port, "/zelto-logo.png"), 200},
      {get_request(port, "/nowhere"), 404},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n",
       403},
      {get_request(port, "/"), 200},
  };
  // The 404 and the 403 stand before a last 200 on purpose: a refusal by route or guard must leave
  // the connection open, unlike the 400 replies tested further down.
  for (std::size_t i = 0; i < sequence.size(); ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    ASSERT_TRUE(send_bytes(connection, sequence[i].first, soon()));
    Result<HttpResponse> response = read_response(connection, soon());
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response.value().status, sequence[i].second);
  }

  // Pipelined: three requests in one write, three replies in order.
  ASSERT_TRUE(send_bytes(connection,
                         get_request(port, "/zelto-logo.png") +
                             get_request(port, "/x") + get_request(port, "/"),
                         soon()));
  // The three expected replies all differ (logo, 404, page), so a swapped order cannot go
  // unnoticed. Several replies may arrive in one read, so each read_response call must take one
  // and leave the rest to the next.
  Result<HttpResponse> logo = read_response(connection, soon());
  ASSERT_TRUE(logo.ok()) << logo.error();
  EXPECT_EQ(logo.value().status, 200);
  EXPECT_TRUE(logo.value().body == LOGO_PNG);
  Result<HttpResponse> missing = read_response(connection, soon());
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_EQ(missing.value().status, 404);
  Result<HttpResponse> again = read_response(connection, soon());
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again.value().status, 200);
  EXPECT_TRUE(again.value().body == expected_page);
}

// Each block is one way of leaving early. The connection belongs to the block and is closed at its
// end, so the blocks without abort_connection end in an ordinary close and the others in a reset.
TEST_F(SignInListener, ClientsThatBreakOffDoNotEndTheSession) {
  {
    SCOPED_TRACE("closed right after the request");
    ConnectOutcome connected = connect_loopback(port, soon());
    ASSERT_EQ(connected.error, 0);
    ASSERT_TRUE(send_bytes(connected.connection,
                           get_request(port, "/zelto-logo.png"), soon()));
  }
  {
    SCOPED_TRACE("reset in the middle of the logo");
    ConnectOutcome connected = connect_loopback(port, soon());
    ASSERT_EQ(connected.error, 0);
    ASSERT_TRUE(send_bytes(connected.connection,
                           get_request(port, "/zelto-logo.png"), soon()));
    // Taking at most 1000 bytes first lets the reply get under way, so that the reset hits the
    // server while it is sending. What was read does not matter.
    char buffer[1000];
    ::recv(connected.connection.fd, buffer, sizeof buffer, 0);
    abort_connection(connected.connection);
  }
  {
    SCOPED_TRACE("reset right after the request");
    ConnectOutcome connected = connect_loopback(port, soon());
    ASSERT_EQ(connected.error, 0);
    ASSERT_TRUE(
        send_bytes(connected.connection, get_request(port, "/"), soon()));
    abort_connection(connected.connection);
  }
  {
    SCOPED_TRACE("half a request line");
    ConnectOutcome connected = connect_loopback(port, soon());
    ASSERT_EQ(connected.error, 0);
    // Stops inside the version and without a line end, so the server holds a started head when the
    // close arrives.
    ASSERT_TRUE(send_bytes(connected.connection, "GET / HT", soon()));
  }
  {
    SCOPED_TRACE("nothing sent");
    ConnectOutcome connected = connect_loopback(port, soon());
    ASSERT_EQ(connected.error, 0);
  }
  // The server learns of the closes and resets on its own time. The pause lets it deal with them
  // first; otherwise the checks below might pass before it had met any of them.
  std::this_thread::sleep_for(milliseconds(100));
  expect_still_serving(*native, port);
  EXPECT_TRUE(still_running(*native));
}

// Connections that never finish a request head cannot lock the browser
// out, however many there are.
TEST_F(SignInListener, IdleConnectionsDoNotLockOutTheBrowser) {
  // Keeps the connections open until the test ends. Were they not moved in here, each would close
  // at the end of its own loop pass and nothing would pile up.
  std::vector<Connection> idle;
  for (int i = 0; i < 150; ++i) {
    ConnectOutcome connected = connect_loopback(port, soon());
    ASSERT_EQ(connected.error, 0) << "connection " << i;
    // Odd numbers send a head that stops inside the Host line, even ones send nothing: of the 150,
    // 75 are silent and 75 have an unfinished request.
    if (i % 2 == 1) {
      ASSERT_TRUE(send_bytes(connected.connection,
                             "GET / HTTP/1.1\r\nHost: " + host_of(port),
                             soon()));
    }
    idle.push_back(std::move(connected.connection));
  }
  expect_still_serving(*native, port);
}

TEST_F(SignInListener, ServerAnswersMalformedRequestsWith400) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no request line", "GARBAGE\r\n\r\n"},
      {"no version", "GET /\r\nHost: {H}\r\n\r\n"},
      {"leading space", " GET / HTTP/1.1\r\nHost: {H}\r\n\r\n"},
      {"header without colon", "GET / HTTP/1.1\r\nHost {H}\r\n\r\n"},
      {"space in a header name", "GET / HTTP/1.1\r\nHo st: {H}\r\n\r\n"},
      {"Content-Length not a number",
       "POST /callback HTTP/1.1\r\nHost: {H}\r\nContent-Length: abc\r\n\r\n"},
      {"two different Content-Lengths",
       "POST /callback HTTP/1.1\r\nHost: {H}\r\nContent-Length: 1\r\n"
       "Content-Length: 2\r\n\r\n{}"},
      // A coding that does not end in chunked leaves the body unframed; it
      // must not be read as a second request.
      {"Transfer-Encoding gzip",
       "POST /x HTTP/1.1\r\nHost: {H}\r\nTransfer-Encoding: gzip\r\n\r\n"
       "GET /zelto-logo.png HTTP/1.1\r\nHost: {H}\r\n\r\n"},
      {"Transfer-Encoding identity",
       "POST /x HTTP/1.1\r\nHost: {H}\r\nTransfer-Encoding: identity\r\n\r\n"
       "GET /zelto-logo.png HTTP/1.1\r\nHost: {H}\r\n\r\n"},
      {"Transfer-Encoding chunked, identity",
       "POST /x HTTP/1.1\r\nHost: {H}\r\n"
       "Transfer-Encoding: chunked, identity\r\n\r\n"
       "GET /zelto-logo.png HTTP/1.1\r\nHost: {H}\r\n\r\n"},
      {"Transfer-Encoding chunked, then identity in a second header",
       "POST /x HTTP/1.1\r\nHost: {H}\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: identity\r\n\r\n"
       "GET /zelto-logo.png HTTP/1.1\r\nHost: {H}\r\n\r\n"},
  };
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    // A connection of its own for each case, since the server closes it after the 400.
    ConnectOutcome connected = connect_loopback(port, soon());
    ASSERT_EQ(connected.error, 0);
    ASSERT_TRUE(
        send_bytes(connected.connection, fill_marks(request, port), soon()));
    Result<HttpResponse> response = read_response(connected.connection, soon());
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response.value().status, 400) << response.value().status_line;
    EXPECT_EQ(header_values(response.value(), "Connection"),
              std::vector<std::string>{"close"});
    // Nothing more is answered on that connection.
    EXPECT_TRUE(wait_peer_closed(connected.connection, soon()));
    EXPECT_EQ(connected.connection.received, "");
  }
  expect_still_serving(*native, port);
}

// Browsers try ::1 first for "localhost": the session answers there too.
TEST_F(SignInListener, ServesThePageOverBothLoopbackFamilies) {
  const std::string expected = page();
  ConnectOutcome connected = connect_loopback(port, soon(), Family::IPV6);
  // These three errors mean that the machine has no usable IPv6 loopback: no such address family,
  // no such address, or no route. Any other error, such as a refused connection, means the
  // listener is missing there and fails the check after this block.
  if (connected.error == EAFNOSUPPORT || connected.error == EADDRNOTAVAIL ||
      connected.error == ENETUNREACH) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  ASSERT_EQ(connected.error, 0);
  ASSERT_TRUE(send_bytes(connected.connection, get_request(port, "/"), soon()));
  Result<HttpResponse> response = read_response(connected.connection, soon());
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response.value().status, 200);
  EXPECT_EQ(response.value().body, expected);
}

// A flood of connections that send nothing does not turn the browser's
// requests away: silent connections make room first.
TEST_F(SignInListener, ConnectionFloodDoesNotTurnTheBrowserAway) {
  // Declared before the threads, which read it by reference: locals are destroyed in reverse
  // order, so the threads are gone before the flag is.
  std::atomic<bool> flooding{true};
  std::vector<JoiningThread> flood;
  flood.reserve(2);
  for (int i = 0; i < 2; ++i) {
    flood.emplace_back([&] {
      // A bound for the case that the flag is never cleared; in a normal run the flag ends the
      // loop. Each connection closes as its pass ends, so the flood is a constant stream of new
      // connections, not a growing pile.
      const Deadline end = deadline_in(milliseconds(60'000));
      while (flooding && Clock::now() < end) {
        ConnectOutcome connected = connect_loopback(port, soon());
      }
    });
  }
  constexpr int ATTEMPTS = 300;
  int answered = 0;
  for (int i = 0; i < ATTEMPTS; ++i) {
    Result<HttpResponse> response =
        exchange(port, get_request(port, "/"), soon());
    // A failed exchange only goes uncounted and does not end the test, because a few losses are
    // allowed under this load.
    if (response.ok() && response.value().status == 200) ++answered;
  }
  // Must come before clear(), which waits for the threads; with the flag still set they would go
  // on until their 60 seconds are over.
  flooding = false;
  flood.clear();
  RecordProperty("answered", answered);
  // Multiplied before dividing, as 95 / 100 alone is 0 in integers: 300 * 95 / 100 is 285, so up
  // to 15 requests may be lost.
  EXPECT_GE(answered, ATTEMPTS * 95 / 100);
  expect_still_serving(*native, port);
}

TEST_F(SignInListener, ServerAnswersOtherHttpVersionsWith505) {
  // Host is right in both requests, so the version is the only reason to refuse them. HTTP/1.0 and
  // HTTP/1.1 are shown to be served by the guard's table.
  for (const std::string version : {"HTTP/2.0", "HTTP/3.0"}) {
    SCOPED_TRACE(version);
    Result<HttpResponse> response = exchange(
        port, fill_marks("GET / " + version + "\r\nHost: {H}\r\n\r\n", port),
        soon());
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response.value().status, 505) << response.value().status_line;
  }
  expect_still_serving(*native, port);
}

TEST_F(SignInListener, ServerAnswersOversizedHeadsWith431) {
  {
    SCOPED_TRACE("a head of 70,000 bytes");
    const std::string request = "GET / HTTP/1.1\r\nHost: " + host_of(port) +
                                "\r\nX-Fill: " + std::string(70'000, 'a') +
                                "\r\n\r\n";
    Result<HttpResponse> response = exchange(port, request, soon());
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response.value().status, 431) << response.value().status_line;
  }
  {
    // Together the two blocks place the limit between about 60,000 and 70,000 bytes without fixing
    // it. This one keeps a much lower limit from passing, which the 431 alone would not notice.
    SCOPED_TRACE("a head of 60,000 bytes is served");
    const std::string request = "GET / HTTP/1.1\r\nHost: " + host_of(port) +
                                "\r\nX-Fill: " + std::string(60'000, 'a') +
                                "\r\n\r\n";
    Result<HttpResponse> response = exchange(port, request, soon());
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response.value().status, 200) << response.value().status_line;
  }
  expect_still_serving(*native, port);
}

// Starts its own process instead of using the fixture, because it needs two sessions side by side
// in one process.
TEST(SignInListeners, SessionsAreSeparate) {
  std::unique_ptr<NativeProcess> native = start_native();
  ASSERT_TRUE(native);
  const std::optional<std::uint16_t> first = start_session(*native);
  const std::optional<std::uint16_t> second = start_session(*native);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  ASSERT_NE(*first, *second);

  std::string pages[2];
  const std::uint16_t ports[2] = {*first, *second};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("session " + std::to_string(i));
    const std::uint16_t own = ports[i];
    // The other one of the pair: for session 0 this is ports[1], for session 1 ports[0].
    const std::uint16_t other = ports[1 - i];
    Result<HttpResponse> served = exchange(own, get_request(own, "/"), soon());
    ASSERT_TRUE(served.ok()) << served.error();
    EXPECT_EQ(served.value().status, 200);
    pages[i] = served.value().body;

    // Connects to its own port but names the other session's Host. Being a valid host of the same
    // process must not be enough.
    Result<HttpResponse> other_host =
        exchange(own, get_request(other, "/"), soon());
    ASSERT_TRUE(other_host.ok()) << other_host.error();
    EXPECT_EQ(other_host.value().status, 403);

    // Here the Host is right and only the Origin belongs to the other session, so the Origin check
    // is tested by itself.
    Result<HttpResponse> other_origin =
        exchange(own,
                 "GET / HTTP/1.1\r\nHost: " + host_of(own) +
                     "\r\nOrigin: " + origin_of(other) + "\r\n\r\n",
                 soon());
    ASSERT_TRUE(other_origin.ok()) << other_origin.error();
    EXPECT_EQ(other_origin.value().status, 403);
  }
  // Same arguments, same page: nothing of the port is in it.
  EXPECT_TRUE(pages[0] == pages[1]);
  // Two empty strings would be equal as well, so the comparison above counts only together with
  // this.
  EXPECT_FALSE(pages[0].empty());
}

}  // namespace
}  // namespace zelto
