// Harness for the process-level tests: runs the built zelto-native binary
// as a child process behind three pipes, and talks to its sign-in
// listeners over raw loopback TCP where every byte is the test's own.
//
// Every wait takes a deadline, so no test can hang on a silent child or
// listener. A NativeProcess kills and reaps its child when it is destroyed,
// so no test leaves a process behind.
//
// Threads: a NativeProcess is driven by one test thread at a time, except
// that write_stdin and read_line may be called from different threads (the
// output is collected by the process's own pump thread under a lock). A
// Connection belongs to one thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/result.h"
#include "support/child_process.h"
#include "support/start_command.h"

namespace zelto {

// The time point `ms` milliseconds from now.
Deadline deadline_in(std::chrono::milliseconds ms);
// The default wait for a reply line or an HTTP response.
Deadline soon();

// ---------------------------------------------------------------------------
// The child process.

// Output collected from the child by the pump thread; guarded by `mutex`.
struct OutputCapture {
  std::mutex mutex;
  std::condition_variable changed;
  std::string out;  // standard output not yet taken as lines
  std::string err;  // everything written to standard error
  bool out_ended = false;
  bool err_ended = false;
  // Requests from the test to the pump.
  bool pause_out = false;  // leave standard output unread for now
  bool drop_out = false;   // close the read end of standard output
  bool stop = false;       // end the pump
};

struct SpawnOptions {
  // Close the read end of the child's standard output right after the
  // start, as a desktop application that stops reading would.
  bool drop_stdout_reader = false;
  // "NAME=VALUE" entries of the child's environment besides the test's.
  std::vector<std::string> environment{};
};

// One running zelto-native. Owns the child with the write end of its
// standard input, and the pump thread, which owns the read ends of its
// standard output and error (the child's own are -1) and drains them.
struct NativeProcess {
  ChildProcess child;  // stdin_fd -1 once closed
  std::unique_ptr<OutputCapture> capture = std::make_unique<OutputCapture>();
  std::thread pump;

  explicit NativeProcess(ChildProcess started) : child(std::move(started)) {}
  NativeProcess(const NativeProcess&) = delete;
  NativeProcess& operator=(const NativeProcess&) = delete;
  // Kills the child with SIGKILL if it still runs, reaps it, stops the pump.
  ~NativeProcess();
};

// Starts ZELTO_BINARY with no arguments, the test's environment, SIGPIPE at
// its default disposition and an empty signal mask. Records a test failure
// and returns nullptr when the start fails.
std::unique_ptr<NativeProcess> start_native(SpawnOptions options = {});

// Writes all of `bytes` to the child's standard input. False when the pipe
// broke, is closed, or the deadline passed first.
bool write_stdin(NativeProcess& native, std::string_view bytes,
                 Deadline deadline);
// Closes the write end of standard input: the child sees end of input.
void close_stdin(NativeProcess& native);

// Stops or resumes reading the child's standard output: while paused, the
// pipe fills and the child's writes block.
void pause_stdout(NativeProcess& native, bool paused);
// Closes the read end of the child's standard output for good; returns
// once it is closed. Its later writes fail with EPIPE.
void drop_stdout_reader(NativeProcess& native);

// The next line of standard output without its "\n"; nullopt when output
// ended or the deadline passed before a whole line arrived.
std::optional<std::string> read_line(NativeProcess& native, Deadline deadline);
// Waits until standard output has ended (the child closed it or exited)
// and returns the bytes not yet taken as lines; nullopt at the deadline.
std::optional<std::string> rest_of_stdout(NativeProcess& native,
                                          Deadline deadline);
// Everything the child has written to standard error so far.
std::string stderr_text(NativeProcess& native);

// Waits for the child to exit; returns its wait status, nullopt at the
// deadline (the child then still runs).
std::optional<int> wait_exit(NativeProcess& native, Deadline deadline);
// True while the child has not exited.
bool still_running(NativeProcess& native);

// ---------------------------------------------------------------------------
// Commands and sessions.

// STATE, CONFIG_REQUEST and CONFIG_PAGE, start_request and port_of_reply:
// support/start_command.h.

// The script line of a page rendered with provider "google", `state` and
// the configuration text `config_page`, with its closing ";\n".
std::string page_script_line(std::string_view state,
                             std::string_view config_page);

// Starts a session with provider "google" and waits for its reply. Records
// a test failure (with the line that came back) and returns nullopt unless
// the reply is the sign-in URL.
std::optional<std::uint16_t> start_session(
    NativeProcess& native, std::string_view state = STATE,
    std::string_view config_json = CONFIG_REQUEST);

// Writes a command with id `"probe-<n>"` for which the program has no
// handler and checks that the next line of standard output is its reply:
// nothing else came before it. Records a test failure otherwise.
void expect_next_line_is_probe_reply(NativeProcess& native);

// ---------------------------------------------------------------------------
// Raw HTTP over loopback.

// An open TCP connection to 127.0.0.1. Closes its socket when destroyed.
struct Connection {
  int fd = -1;
  std::string received;  // bytes read but not yet parsed as a response

  Connection() = default;
  explicit Connection(int socket_fd) : fd(socket_fd) {}
  Connection(Connection&& other) noexcept
      : fd(std::exchange(other.fd, -1)), received(std::move(other.received)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();
};

struct ConnectOutcome {
  Connection connection;  // fd -1 when the connect failed
  int error = 0;          // errno of the failure, 0 on success
};

enum class Family { IPV4, IPV6 };

// Connects to 127.0.0.1:`port`, or [::1]:`port` (non-blocking socket,
// deadline on connect).
ConnectOutcome connect_loopback(std::uint16_t port, Deadline deadline,
                                Family family = Family::IPV4);

// Sends all of `bytes`. False when the peer closed or reset, or the
// deadline passed first.
bool send_bytes(Connection& connection, std::string_view bytes,
                Deadline deadline);
// Half-closes the sending side: the server reads end of input.
void shut_down_sending(Connection& connection);
// Closes with a reset instead of an orderly close.
void abort_connection(Connection& connection);

struct HttpResponse {
  std::string status_line;  // e.g. "HTTP/1.1 200 OK", without CR LF
  std::string version;      // "HTTP/1.1"
  int status = 0;
  // Header lines in the order received; value without surrounding blanks.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // framing removed (Content-Length or chunked)
  bool chunked = false;
};

// Reads one whole response: status line, headers and the body framed by
// Content-Length, by the chunked coding, or by the end of the connection.
// A 1xx response is returned on its own (no body). `to_head` says that the
// request was HEAD, whose response has no body. Fails on a malformed
// response, a connection that ends early, or the deadline.
Result<HttpResponse> read_response(Connection& connection, Deadline deadline,
                                   bool to_head = false);

// Connects, sends `request` and reads the response.
Result<HttpResponse> exchange(std::uint16_t port, std::string_view request,
                              Deadline deadline, bool to_head = false);

// Waits until the peer ends the connection (end of input or reset);
// false at the deadline. Bytes that arrive meanwhile are kept.
bool wait_peer_closed(Connection& connection, Deadline deadline);

// Waits until a connect to `port` is refused; false when the port still
// accepted connections at the deadline.
bool port_refuses(std::uint16_t port, Deadline deadline);

// Values of the headers named `name` (ASCII case ignored), in order.
std::vector<std::string> header_values(const HttpResponse& response,
                                       std::string_view name);

// "localhost:<port>" and "http://localhost:<port>".
std::string host_of(std::uint16_t port);
std::string origin_of(std::uint16_t port);

// `text` with "{H}" replaced by the expected host, "{O}" by the expected
// origin and "{P}" by the port.
std::string fill_marks(std::string text, std::uint16_t port);

// "GET <target> HTTP/1.1" with the session's Host header.
std::string get_request(std::uint16_t port, std::string_view target);
// "POST /callback HTTP/1.1" with the session's Host, Content-Type
// application/json, `extra_headers` (each line with its CR LF), a
// Content-Length of the body's size, and the body.
std::string callback_request(std::uint16_t port, std::string_view body,
                             std::string_view extra_headers = "");

// The usual body that the page posts, in its member order.
std::string page_posting(std::string_view state,
                         std::string_view credential_json);

// The event line that an accepted callback writes for `state` and the
// credential as the program re-writes it.
std::string event_line(std::string_view state,
                       std::string_view credential_json);

// The session on `port` still answers GET "/" with 200, and nothing else
// reached standard output. Records a test failure otherwise.
void expect_still_serving(NativeProcess& native, std::uint16_t port);

}  // namespace zelto
