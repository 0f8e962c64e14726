/*
 * Starts the program under test as a child process and drives it from two sides: command lines
 * over its pipes and raw HTTP over loopback. A pump thread owns the child's output pipes and fills
 * a capture, which the test thread reads under the capture's mutex, woken by its condition
 * variable. A session starts with a command on standard input, and the reply gives the port for
 * the HTTP calls. Connections are non-blocking, so that waits can end at a deadline. Received
 * bytes collect in the connection, and each reader takes its part from the front, leaving the rest
 * for the next one.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <string>

#include "gtest/gtest.h"

namespace zelto {
namespace {

// The tests write to pipes and sockets whose reader may have gone; that
// must show as EPIPE, not end the test binary. The child gets the default
// disposition back (see start_native).
const bool SIGPIPE_IGNORED = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Keeps a child started later from inheriting the descriptor; its copy would hold the connection
// open after this side had closed it.
void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

// The flags are read first and written back with one bit added, so that those already set on the
// descriptor survive.
void set_nonblocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Drains the child's standard output and error into `capture` until both
// end or the capture asks it to stop; pauses and drops standard output
// when asked to. Closes both descriptors.
void pump_output(int out_fd, int err_fd, OutputCapture* capture) {
  std::string chunk;
  for (;;) {
    bool read_out = true;
    {
      std::lock_guard lock(capture->mutex);
      // Leaves with the lock released by the end of this scope; the closing steps after the loop
      // take it again.
      if (capture->stop) break;
      // The test on out_fd makes this happen once, although the request stays set. The loop relies
      // on close_fd leaving a negative descriptor behind.
      if (capture->drop_out && out_fd >= 0) {
        close_fd(out_fd);
        capture->out_ended = true;
        capture->changed.notify_all();
      }
      // While paused, poll gets -1 for standard output and skips it. The bytes stay in the pipe,
      // so a child that goes on writing finds it full in the end.
      read_out = !capture->pause_out;
    }
    if (out_fd < 0 && err_fd < 0) break;
    // Short waits, so that requests from the test are seen promptly.
    pollfd entries[2] = {{read_out ? out_fd : -1, POLLIN, 0},
                         {err_fd, POLLIN, 0}};
    // With no output from the child, a stop, drop or pause request is noticed after at most about
    // 20 ms, since nothing else wakes this thread.
    const int ready = ::poll(entries, 2, 20);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN: a closed pipe may report only POLLHUP, and the read
      // below is what finds the end.
      if (entries[i].revents == 0) continue;
      int& fd = i == 0 ? out_fd : err_fd;
      chunk.clear();
      // Read outside the lock, so that the test thread can use the capture meanwhile; only the
      // append is guarded.
      const bool more = read_available(fd, chunk);
      std::lock_guard lock(capture->mutex);
      if (more) {
        (i == 0 ? capture->out : capture->err) += chunk;
      } else {
        (i == 0 ? capture->out_ended : capture->err_ended) = true;
        close_fd(fd);
      }
      capture->changed.notify_all();
    }
  }
  // Every way out of the loop passes here. Without both flags set and the notification, a test
  // waiting for the output to end would go on waiting for a thread that has finished.
  std::lock_guard lock(capture->mutex);
  capture->out_ended = true;
  capture->err_ended = true;
  close_fd(out_fd);
  close_fd(err_fd);
  capture->changed.notify_all();
}

// Session and probe ids draw on the same counter, so a number is not used twice in one test
// binary: "session-1" may be followed by "probe-2".
int next_probe_number() {
  static std::atomic<int> counter{0};
  return ++counter;
}

// Folds only A to Z, whatever the locale. The sizes are compared first, because std::equal would
// otherwise read past the end of a shorter b.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) {
             return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
           };
           return lower(x) == lower(y);
         });
}

// The result points into the caller's text and must not outlive it. Only blanks and tabs at the
// ends go: " a b\t" becomes "a b".
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// Reads more bytes into `connection.received`. 1 when bytes came, 0 at end
// of input, -1 on a reset or other error, -2 at the deadline.
int receive_more(Connection& connection, Deadline deadline) {
  char buffer[65536];
  for (;;) {
    // Tries to read before waiting, so bytes that have already arrived are taken even when the
    // deadline has passed. This needs the non-blocking mode set in connect_loopback; a blocking
    // recv would ignore the deadline.
    const ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      connection.received.append(buffer, static_cast<std::size_t>(n));
      return 1;
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!wait_ready(connection.fd, POLLIN, deadline)) return -2;
  }
}

// Only for outcomes of receive_more other than 1; whatever is not 0 or -1 is reported as the
// deadline.
const char* receive_problem(int outcome) {
  switch (outcome) {
    case 0:
      return "connection ended before the response was complete";
    case -1:
      return "connection reset before the response was complete";
    default:
      return "no complete response before the deadline";
  }
}

// Makes sure `connection.received` holds at least `count` bytes.
Result<Done> receive_at_least(Connection& connection, std::size_t count,
                              Deadline deadline) {
  // More than `count` bytes may be there afterwards; callers cut off their part and leave the
  // rest. A count of 0 returns without reading.
  while (connection.received.size() < count) {
    const int outcome = receive_more(connection, deadline);
    if (outcome != 1) return Failure{receive_problem(outcome)};
  }
  return Done{};
}

// The position just past the next CR LF at or after `from`, reading more
// as needed.
Result<std::size_t> receive_line(Connection& connection, std::size_t from,
                                 Deadline deadline) {
  for (;;) {
    // Searches again from `from` after each read, so a CR that ends one read and an LF that starts
    // the next are still found together. For "5\r\nhello" and 0 the result is 3.
    const std::size_t end = connection.received.find("\r\n", from);
    if (end != std::string::npos) return end + 2;
    const int outcome = receive_more(connection, deadline);
    if (outcome != 1) return Failure{receive_problem(outcome)};
  }
}

// Each part is erased from the front once used, so every search starts at 0. For
// "5\r\nhello\r\n0\r\n\r\n" it reads size 5, waits for 7 bytes, keeps "hello", reads size 0 and
// stops after the empty line. Whatever follows stays in the connection.
Result<std::string> read_chunked_body(Connection& connection,
                                      Deadline deadline) {
  std::string body;
  for (;;) {
    Result<std::size_t> line_end = receive_line(connection, 0, deadline);
    if (!line_end.ok()) return Failure{line_end.error()};
    const std::string size_line =
        connection.received.substr(0, line_end.value() - 2);
    std::size_t size = 0;
    // Hexadecimal without a prefix. Parsing stops at the first other character, so a chunk
    // extension is passed over: "1a;x=y" gives 26. A size too large for the type fails through ec.
    const auto parsed = std::from_chars(
        size_line.data(), size_line.data() + size_line.size(), size, 16);
    if (parsed.ec != std::errc() || parsed.ptr == size_line.data()) {
      return Failure{"malformed chunk size line: " + size_line};
    }
    connection.received.erase(0, line_end.value());
    if (size == 0) break;
    // The two extra bytes are the CR LF that closes the chunk's data; it is checked but not added
    // to the body.
    Result<Done> whole = receive_at_least(connection, size + 2, deadline);
    if (!whole.ok()) return Failure{whole.error()};
    if (connection.received.compare(size, 2, "\r\n") != 0) {
      return Failure{"chunk not followed by CR LF"};
    }
    body.append(connection.received, 0, size);
    connection.received.erase(0, size + 2);
  }
  // Trailer fields, up to the empty line.
  for (;;) {
    Result<std::size_t> line_end = receive_line(connection, 0, deadline);
    if (!line_end.ok()) return Failure{line_end.error()};
    // The returned position is just past the CR LF, so 2 means that nothing stood before it.
    // Trailer fields are dropped.
    const bool empty = line_end.value() == 2;
    connection.received.erase(0, line_end.value());
    if (empty) break;
  }
  return body;
}

}  // namespace

Deadline deadline_in(std::chrono::milliseconds ms) { return Clock::now() + ms; }

// Counted from each call, so a test that passes soon() to several steps gives each of them its own
// five seconds.
Deadline soon() { return deadline_in(std::chrono::milliseconds(5000)); }

// ---------------------------------------------------------------------------
// The child process.

NativeProcess::~NativeProcess() {
  // The child ends first, which normally closes the writing ends of its pipes. The stop flag ends
  // the pump even if something else still holds one open.
  end_child(child);
  close_fd(child.stdin_fd);
  {
    std::lock_guard lock(capture->mutex);
    capture->stop = true;
  }
  // The pump works through a bare pointer to the capture, so it must be finished before the
  // members are destroyed. Destroying a std::thread that is still joinable would also end the test
  // binary.
  if (pump.joinable()) pump.join();
}

std::unique_ptr<NativeProcess> start_native(SpawnOptions options) {
  (void)SIGPIPE_IGNORED;
  Result<ChildProcess> started =
      start_child(ZELTO_BINARY,
                  ChildOptions{.pipe_stderr = true,
                               .environment = std::move(options.environment)});
  if (!started.ok()) {
    // Recorded as a failure here; the null result lets the caller stop its test, so it must be
    // checked before use.
    ADD_FAILURE() << started.error();
    return nullptr;
  }
  auto native = std::make_unique<NativeProcess>(std::move(started).value());
  // Both descriptors pass to the pump, which closes them. The -1 left in the child record keeps it
  // from closing the same numbers again, when they may belong to something else.
  int out_fd = std::exchange(native->child.stdout_fd, -1);
  // Closed before the pump starts, so nothing is ever captured from standard output. The pump then
  // follows standard error alone and marks the output as ended only when it finishes.
  if (options.drop_stdout_reader) close_fd(out_fd);
  native->pump = std::thread(pump_output, out_fd,
                             std::exchange(native->child.stderr_fd, -1),
                             native->capture.get());
  return native;
}

bool write_stdin(NativeProcess& native, std::string_view bytes,
                 Deadline deadline) {
  return write_all(native.child.stdin_fd, bytes, deadline);
}

void close_stdin(NativeProcess& native) { close_fd(native.child.stdin_fd); }

void pause_stdout(NativeProcess& native, bool paused) {
  // Takes effect at the pump's next round; a read already under way may still add its bytes after
  // this returns.
  std::lock_guard lock(native.capture->mutex);
  native.capture->pause_out = paused;
}

void drop_stdout_reader(NativeProcess& native) {
  {
    std::lock_guard lock(native.capture->mutex);
    native.capture->drop_out = true;
  }
  std::unique_lock lock(native.capture->mutex);
  // Returns only after the pump has closed its end, so a later write by the child finds this
  // reader gone. There is no deadline: the wait relies on the pump looking at the flag in every
  // round.
  native.capture->changed.wait(lock, [&] { return native.capture->out_ended; });
}

std::optional<std::string> read_line(NativeProcess& native, Deadline deadline) {
  OutputCapture& capture = *native.capture;
  std::unique_lock lock(capture.mutex);
  for (;;) {
    // Lines already captured are handed out before the end of output counts. A last part without a
    // line end is not returned here; rest_of_stdout gives it.
    std::optional<std::string> line = take_line(capture.out);
    if (line) return line;
    if (capture.out_ended) return std::nullopt;
    if (capture.changed.wait_until(lock, deadline) == std::cv_status::timeout) {
      // The pump may have added a line between the timeout and the lock being taken again; in that
      // case the loop goes round once more and returns it.
      if (capture.out.find('\n') == std::string::npos) return std::nullopt;
    }
  }
}

std::optional<std::string> rest_of_stdout(NativeProcess& native,
                                          Deadline deadline) {
  OutputCapture& capture = *native.capture;
  std::unique_lock lock(capture.mutex);
  // Waits for the end of the output, not just for some of it. At the deadline the captured bytes
  // stay where they are.
  if (!capture.changed.wait_until(lock, deadline,
                                  [&] { return capture.out_ended; })) {
    return std::nullopt;
  }
  return std::exchange(capture.out, std::string());
}

std::string stderr_text(NativeProcess& native) {
  // The pump may be appending at this moment, so the text is copied under the lock. It holds what
  // has arrived so far.
  std::lock_guard lock(native.capture->mutex);
  return native.capture->err;
}

std::optional<int> wait_exit(NativeProcess& native, Deadline deadline) {
  return wait_exit(native.child, deadline);
}

bool still_running(NativeProcess& native) {
  // A deadline of now leaves no time to wait: no status yet means the child has not exited.
  return !wait_exit(native, Clock::now()).has_value();
}

// ---------------------------------------------------------------------------
// Commands and sessions.

std::string page_script_line(std::string_view state,
                             std::string_view config_page) {
  // Both arguments go in as they are, without escaping. State "abc" and config "{}" give const
  // providerName="google"; const state="abc"; const config={}; and a line end.
  std::string line = R"(const providerName="google"; const state=")";
  line += state;
  line += R"("; const config=)";
  line += config_page;
  line += ";\n";
  return line;
}

std::optional<std::uint16_t> start_session(NativeProcess& native,
                                           std::string_view state,
                                           std::string_view config_json) {
  // The quotes are part of the id, because it is put into JSON as it stands and the same text is
  // used to match the reply.
  const std::string id =
      "\"session-" + std::to_string(next_probe_number()) + "\"";
  if (!write_stdin(native, start_request(id, "google", state, config_json),
                   soon())) {
    // ADD_FAILURE, as the ASSERT macros can't be used in a function that returns a value; the
    // caller has to check for the empty result.
    ADD_FAILURE() << "could not write the start request";
    return std::nullopt;
  }
  const std::optional<std::string> line = read_line(native, soon());
  if (!line) {
    ADD_FAILURE() << "no reply to the start request; stderr: "
                  << stderr_text(native);
    return std::nullopt;
  }
  const std::optional<std::uint16_t> port = port_of_reply(*line, id);
  if (!port) ADD_FAILURE() << "start request answered with: " << *line;
  return port;
}

void expect_next_line_is_probe_reply(NativeProcess& native) {
  // The reply to an unknown command echoes the id. As the very next line must be exactly that
  // reply, this also shows that the child printed nothing else since the last line read.
  const std::string id =
      "\"probe-" + std::to_string(next_probe_number()) + "\"";
  ASSERT_TRUE(write_stdin(native, R"({"id":)" + id + "}\n", soon()));
  const std::optional<std::string> line = read_line(native, soon());
  ASSERT_TRUE(line.has_value()) << "no reply to the probe " << id;
  EXPECT_EQ(*line, R"({"error":"Unknown native command","id":)" + id + "}");
}

// ---------------------------------------------------------------------------
// Raw HTTP over loopback.

Connection& Connection::operator=(Connection&& other) noexcept {
  // Without this check, assigning a connection to itself would close its own socket. The old
  // socket is closed before the new one is taken over, and the source keeps -1, so one descriptor
  // has one owner.
  if (this != &other) {
    close_fd(fd);
    fd = std::exchange(other.fd, -1);
    received = std::move(other.received);
  }
  return *this;
}

Connection::~Connection() { close_fd(fd); }

ConnectOutcome connect_loopback(std::uint16_t port, Deadline deadline,
                                Family family) {
  ConnectOutcome outcome;
  const int fd =
      ::socket(family == Family::IPV6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    outcome.error = errno;
    return outcome;
  }
  // Owns the socket from here on, so each early return below closes it.
  Connection connection(fd);
  set_cloexec(fd);
  // Must come before connect, which would otherwise block with no regard to the deadline.
  set_nonblocking(fd);
#ifdef SO_NOSIGPIPE
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  // Large enough and suitably aligned for either family; address_size tells connect how much of it
  // is used.
  sockaddr_storage address{};
  socklen_t address_size = 0;
  if (family == Family::IPV6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    v6.sin6_addr = in6addr_loopback;
    address_size = sizeof v6;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address_size = sizeof v4;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address),
                address_size) != 0) {
    if (errno != EINPROGRESS) {
      outcome.error = errno;
      return outcome;
    }
    // Writable means only that the attempt is over. SO_ERROR below tells how it ended, for example
    // with the ECONNREFUSED that port_refuses looks for.
    if (!wait_ready(fd, POLLOUT, deadline)) {
      outcome.error = ETIMEDOUT;
      return outcome;
    }
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
      outcome.error = error;
      return outcome;
    }
  }
  outcome.connection = std::move(connection);
  return outcome;
}

bool send_bytes(Connection& connection, std::string_view bytes,
                Deadline deadline) {
#ifdef MSG_NOSIGNAL
  // Where the flag exists, a peer that has gone shows as EPIPE and not as a signal; systems with
  // SO_NOSIGPIPE get the same from the option set in connect_loopback.
  constexpr int FLAGS = MSG_NOSIGNAL;
#else
  constexpr int FLAGS = 0;
#endif
  while (!bytes.empty()) {
    const ssize_t n = ::send(connection.fd, bytes.data(), bytes.size(), FLAGS);
    if (n > 0) {
      // send may take only part of the bytes; the loop goes on with the rest. After a false
      // result, some of them may already have gone out.
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!wait_ready(connection.fd, POLLOUT, deadline)) return false;
  }
  return true;
}

// The peer sees the end of input, while its answer can still be read on this connection.
void shut_down_sending(Connection& connection) {
  ::shutdown(connection.fd, SHUT_WR);
}

void abort_connection(Connection& connection) {
  // Lingering switched on with a time of zero makes close reset the connection at once, instead of
  // ending it in the normal way.
  linger option{1, 0};
  ::setsockopt(connection.fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  close_fd(connection.fd);
}

Result<HttpResponse> read_response(Connection& connection, Deadline deadline,
                                   bool to_head) {
  std::size_t head_end = std::string::npos;
  while ((head_end = connection.received.find("\r\n\r\n")) ==
         std::string::npos) {
    // Checked before each read, so the head can pass the limit by one read, at most 64 KiB.
    if (connection.received.size() > (1 << 20)) {
      return Failure{"response head longer than 1 MiB"};
    }
    const int outcome = receive_more(connection, deadline);
    if (outcome != 1) {
      return Failure{std::string(receive_problem(outcome)) + " (" +
                     std::to_string(connection.received.size()) +
                     " bytes of head received)"};
    }
  }
  // The copy leaves out the CR LF pair that ends the head, so the last header line has no line end
  // after it, and without headers the status line is the whole head.
  const std::string head = connection.received.substr(0, head_end);
  connection.received.erase(0, head_end + 4);

  HttpResponse response;
  std::size_t line_end = head.find("\r\n");
  response.status_line = head.substr(0, line_end);
  const std::size_t first_space = response.status_line.find(' ');
  // Needs room for three digits after the blank: in "HTTP/1.1 200" the blank is at 8 and the size
  // is 12, the least allowed. A reason text is not required.
  if (first_space == std::string::npos ||
      response.status_line.size() < first_space + 4) {
    return Failure{"malformed status line: " + response.status_line};
  }
  response.version = response.status_line.substr(0, first_space);
  const std::string code = response.status_line.substr(first_space + 1, 3);
  const auto parsed =
      std::from_chars(code.data(), code.data() + code.size(), response.status);
  // The end pointer catches a code such as "20x", which from_chars would otherwise accept as 20.
  if (parsed.ec != std::errc() || parsed.ptr != code.data() + 3) {
    return Failure{"malformed status line: " + response.status_line};
  }
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line =
        head.substr(start, line_end == std::string::npos ? std::string::npos
                                                         : line_end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
      return Failure{"malformed header line: " + line};
    }
    // Names stay as sent and repeated headers stay separate and in order, so that tests can see
    // duplicates.
    response.headers.emplace_back(
        line.substr(0, colon),
        std::string(trim_blanks(std::string_view(line).substr(colon + 1))));
  }

  // These responses have no body whatever their headers say. A reply to HEAD may carry the
  // Content-Length of a body that is never sent, and waiting for it would run to the deadline.
  if (to_head || response.status / 100 == 1 || response.status == 204 ||
      response.status == 304) {
    return response;
  }
  for (const std::string& coding :
       header_values(response, "Transfer-Encoding")) {
    // Matches only a header whose whole value is "chunked"; a list such as "gzip, chunked" does
    // not count. A chunked body takes precedence over any Content-Length.
    if (equals_ignoring_case(coding, "chunked")) response.chunked = true;
  }
  if (response.chunked) {
    Result<std::string> body = read_chunked_body(connection, deadline);
    if (!body.ok()) return Failure{body.error()};
    response.body = std::move(body).value();
    return response;
  }
  const std::vector<std::string> lengths =
      header_values(response, "Content-Length");
  if (lengths.size() > 1) return Failure{"several Content-Length headers"};
  if (lengths.size() == 1) {
    std::size_t length = 0;
    const std::string& text = lengths[0];
    const auto length_parsed =
        std::from_chars(text.data(), text.data() + text.size(), length);
    // The whole text must be digits: an empty value, "12a" and "5, 5" are all refused.
    if (length_parsed.ec != std::errc() ||
        length_parsed.ptr != text.data() + text.size()) {
      return Failure{"malformed Content-Length: " + text};
    }
    Result<Done> whole = receive_at_least(connection, length, deadline);
    if (!whole.ok()) {
      return Failure{whole.error() + " (" +
                     std::to_string(connection.received.size()) + " of " +
                     std::to_string(length) + " body bytes)"};
    }
    response.body = connection.received.substr(0, length);
    connection.received.erase(0, length);
    return response;
  }
  // Framed by the end of the connection.
  for (;;) {
    const int outcome = receive_more(connection, deadline);
    // Only an orderly end completes such a body. A reset or the deadline is a failure, because the
    // body may have been cut short.
    if (outcome == 0) break;
    if (outcome != 1) return Failure{receive_problem(outcome)};
  }
  response.body = std::exchange(connection.received, std::string());
  return response;
}

Result<HttpResponse> exchange(std::uint16_t port, std::string_view request,
                              Deadline deadline, bool to_head) {
  // One deadline covers connecting, sending and reading. The connection closes on return, so
  // anything sent after the response is lost to the caller.
  ConnectOutcome connected = connect_loopback(port, deadline);
  if (connected.error != 0) {
    return Failure{std::string("connect: ") + errno_text(connected.error)};
  }
  if (!send_bytes(connected.connection, request, deadline)) {
    // The server may have answered early and closed; read what it sent.
    Result<HttpResponse> early =
        read_response(connected.connection, deadline, to_head);
    if (early.ok()) return early;
    return Failure{"send failed: " + errno_text(errno)};
  }
  return read_response(connected.connection, deadline, to_head);
}

bool wait_peer_closed(Connection& connection, Deadline deadline) {
  for (;;) {
    const int outcome = receive_more(connection, deadline);
    // A reset counts as closed too. Bytes that come first are kept in `received`, so the caller
    // can check that nothing more was sent.
    if (outcome == 0 || outcome == -1) return true;
    if (outcome == -2) return false;
  }
}

bool port_refuses(std::uint16_t port, Deadline deadline) {
  for (;;) {
    ConnectOutcome connected = connect_loopback(port, deadline);
    // Any other outcome, a successful connection included, is tried again until the deadline. At
    // least one attempt is made even if the deadline has passed.
    if (connected.error == ECONNREFUSED) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// One entry for each header of that name, in order of arrival; values with commas are not split.
std::vector<std::string> header_values(const HttpResponse& response,
                                       std::string_view name) {
  std::vector<std::string> values;
  for (const auto& [header_name, value] : response.headers) {
    if (equals_ignoring_case(header_name, name)) values.push_back(value);
  }
  return values;
}

std::string host_of(std::uint16_t port) {
  return "localhost:" + std::to_string(port);
}

std::string origin_of(std::uint16_t port) { return "http://" + host_of(port); }

std::string fill_marks(std::string text, std::uint16_t port) {
  const std::pair<std::string, std::string> marks[] = {
      {"{H}", host_of(port)},
      {"{O}", origin_of(port)},
      {"{P}", std::to_string(port)}};
  for (const auto& [mark, value] : marks) {
    for (std::size_t at = text.find(mark); at != std::string::npos;
         at = text.find(mark, at + value.size())) {
      text.replace(at, mark.size(), value);
    }
  }
  return text;
}

std::string get_request(std::uint16_t port, std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + host_of(port) +
         "\r\n\r\n";
}

std::string callback_request(std::uint16_t port, std::string_view body,
                             std::string_view extra_headers) {
  std::string request = "POST /callback HTTP/1.1\r\nHost: " + host_of(port) +
                        "\r\nContent-Type: application/json\r\n";
  // Goes in directly before Content-Length, so each extra header must bring its own CR LF.
  request += extra_headers;
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  request += body;
  return request;
}

std::string page_posting(std::string_view state,
                         std::string_view credential_json) {
  // The credential is inserted as raw JSON, so a string needs its own quotes; the state is put
  // between quotes without escaping.
  return R"({"provider":"google","state":")" + std::string(state) +
         R"(","credential":)" + std::string(credential_json) + "}";
}

std::string event_line(std::string_view state,
                       std::string_view credential_json) {
  // The keys stand in alphabetical order, unlike in page_posting, and there is no line end, which
  // suits a comparison with a line from read_line.
  return R"({"event":"desktop-oauth-callback","payload":{"credential":)" +
         std::string(credential_json) + R"(,"provider":"google","state":")" +
         std::string(state) + R"("}})";
}

void expect_still_serving(NativeProcess& native, std::uint16_t port) {
  // Checks both sides: the page over HTTP, then the command pipe. The probe also fails if an
  // unread line is still waiting on standard output, so tests must read the lines they expect
  // first.
  Result<HttpResponse> response =
      exchange(port, get_request(port, "/"), soon());
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response.value().status, 200);
  expect_next_line_is_probe_reply(native);
}

}  // namespace zelto
