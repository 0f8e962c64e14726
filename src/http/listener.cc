// The listener: binding its addresses, accepting on its entrances, and
// closing. bind_listener() and close_listener() run on the holder's
// thread; accepting runs on each entrance's I/O thread, but for the first
// accept, which bind_listener() starts before any other thread has seen it.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "common/os_error.h"
#include "http/accept_errors.h"
#include "http/connection.h"
#include "http/descriptor_limit.h"
#include "http/making_room.h"
#include "http/request_bytes.h"

namespace zelto::http {

namespace asio = boost::asio;
using Tcp = boost::asio::ip::tcp;

namespace {

std::string os_error_text(const ErrorCode& error) {
  return zelto::os_error_text(error.message(), error.value());
}

// What a failed accept on `entrance` calls for (accept_errors.h). By
// number in the system category, where Asio reports accept's failures: the
// category's equivalence is a virtual call, which sanitizers check through
// a pipe, and there may be no descriptor left for one.
AcceptFailure accept_failure(const ErrorCode& error, Entrance& entrance) {
  const int number =
      error.category() == boost::system::system_category() ? error.value() : 0;
  const bool listening = !needs_listening_check(number) ||
                         still_listening(entrance.acceptor.native_handle());
  return classify_accept_error(number, listening);
}

void accept_next(const std::shared_ptr<ListenerState>& listener,
                 Entrance& entrance);

void retry_later(const std::shared_ptr<ListenerState>& listener,
                 Entrance& entrance, std::chrono::milliseconds pause = {}) {
  entrance.retry.expires_after(
      pause.count() > 0 ? pause : listener->limits.accept_retry);
  entrance.retry.async_wait([listener, &entrance](const ErrorCode& waited) {
    if (!waited && !listener->closed) accept_next(listener, entrance);
  });
}

// After making room for a descriptor on the entrance's thread: accepts
// again, or waits a while when no connection could go.
void accept_after_room(const std::shared_ptr<ListenerState>& listener,
                       Entrance& entrance, bool made) {
  if (listener->closed) return;
  if (made) {
    accept_next(listener, entrance);
  } else {
    retry_later(listener, entrance);
  }
}

// A shard's answer to the entrance's round of making room, on the
// entrance's thread: once all have answered, the entrance accepts again.
void answer_round(const std::shared_ptr<ListenerState>& listener,
                  Entrance& entrance, bool made) {
  entrance.room_made = entrance.room_made || made;
  if (--entrance.room_left == 0) {
    accept_after_room(listener, entrance, entrance.room_made);
  }
}

// Out of descriptors: every shard with connections closes the one that
// costs least by the rule (making_room.h), each on its own thread, and once all
// have, the entrance accepts again, as many connections as room was made for.
// Asking them all at once rather than one at a time keeps the accept queue
// moving, in which the browser's connection waits behind a flood's.
void make_room_for_descriptor(const std::shared_ptr<ListenerState>& listener,
                              Entrance& entrance) {
  std::vector<Shard*> asked;
  for (const std::unique_ptr<Shard>& shard : listener->shards) {
    if (shard->open_count.load(std::memory_order_relaxed) > 0) {
      asked.push_back(shard.get());
    }
  }
  if (asked.empty()) {
    retry_later(listener, entrance);
    return;
  }
  // Where descriptors are few there is one I/O thread, and making room is
  // a call.
  if (asked.size() == 1 && &asked[0]->io == &entrance.io) {
    accept_after_room(listener, entrance,
                      !asked[0]->closed && make_room(*asked[0], false));
    return;
  }
  // Every answer comes as a post to this thread, so none can end the round
  // before every shard was asked, this thread's own included.
  entrance.room_left = asked.size();
  entrance.room_made = false;
  for (Shard* shard : asked) {
    // No allocation here: with no descriptor left, the sanitizers cannot
    // check the virtual calls that releasing a new shared owner makes.
    asio::post(shard->io.context, [listener, &entrance, shard] {
      const bool made = !shard->closed && make_room(*shard, false);
      asio::post(entrance.io.context, [listener, &entrance, made] {
        answer_round(listener, entrance, made);
      });
    });
  }
}

// Near the descriptor limit: lowers each shard's cap to the connections it
// has, so that from here on each new connection replaces the one that
// costs least, and the count stays where it is, leaving
// the descriptors above it to the rest of the process. A cap lowered stays
// so for the listener's life; it is never lowered under its share of
// MIN_CAP_NEAR_LIMIT. Any thread.
void hold_connection_count(ListenerState& listener) {
  const std::size_t floor = (MIN_CAP_NEAR_LIMIT + listener.shards.size() - 1) /
                            listener.shards.size();
  for (const std::unique_ptr<Shard>& shard : listener.shards) {
    const std::size_t held =
        std::max(floor, shard->open_count.load(std::memory_order_relaxed));
    std::size_t cap = shard->cap.load(std::memory_order_relaxed);
    while (held < cap && !shard->cap.compare_exchange_weak(
                             cap, held, std::memory_order_relaxed)) {
    }
  }
}

// The next shard in turn that has no connection waiting for a place, or
// fewer than MAX_WAITING with those on their way to it; null when none
// has. Any thread.
Shard* next_shard_with_place(ListenerState& listener) {
  const std::size_t count = listener.shards.size();
  for (std::size_t tried = 0; tried < count; ++tried) {
    const std::size_t turn =
        listener.next_shard.fetch_add(1, std::memory_order_relaxed);
    Shard& shard = *listener.shards[turn % count];
    const std::size_t waiting =
        shard.waiting_count.load(std::memory_order_relaxed);
    if (waiting == 0 ||
        waiting + shard.in_transit.load(std::memory_order_relaxed) <
            MAX_WAITING) {
      return &shard;
    }
  }
  return nullptr;
}

// Accepts the next connection on `entrance`, for the next shard in turn.
// The entrance's thread.
void accept_next(const std::shared_ptr<ListenerState>& listener,
                 Entrance& entrance) {
  Shard* next = next_shard_with_place(*listener);
  if (next == nullptr) {
    // Connections wait in every shard: the rest wait in the accept queue,
    // in the order they came, until places free.
    retry_later(listener, entrance, PLACE_POLL);
    return;
  }
  Shard& shard = *next;
  entrance.acceptor.async_accept(
      shard.io.context,
      [listener, &entrance, &shard](const ErrorCode& error, Socket socket) {
        if (listener->closed || error == asio::error::operation_aborted) return;
        if (error) {
          switch (accept_failure(error, entrance)) {
            case AcceptFailure::OUT_OF_DESCRIPTORS:
              make_room_for_descriptor(listener, entrance);
              return;
            case AcceptFailure::RETRY_NOW:
              accept_next(listener, entrance);
              return;
            case AcceptFailure::TRANSIENT:
              retry_later(listener, entrance,
                          accept_backoff(++entrance.failed_in_a_row,
                                         listener->limits.accept_retry));
              return;
            case AcceptFailure::LISTENER_GONE:
              break;
          }
          {
            const MutexLock hold(listener->mutex);
            listener->failed = true;
          }
          listener->ready.notify_one();
          return;
        }
        entrance.failed_in_a_row = 0;
        // Descriptors are given lowest first, so one this high says that
        // few are left: the listener then holds no more connections than
        // it has.
        if (socket.native_handle() >= listener->descriptor_ceiling) {
          hold_connection_count(*listener);
        }
        if (&shard.io == &entrance.io) {
          admit(listener, shard, Link(std::move(socket)));
        } else {
          shard.in_transit.fetch_add(1, std::memory_order_relaxed);
          asio::post(
              shard.io.context,
              [listener, &shard, accepted = std::move(socket)]() mutable {
                shard.in_transit.fetch_sub(1, std::memory_order_relaxed);
                admit(listener, shard, Link(std::move(accepted)));
              });
        }
        accept_next(listener, entrance);
      });
}

bool family_or_address_missing(const ErrorCode& error) {
  return error == asio::error::address_family_not_supported ||
         error == boost::system::errc::address_not_available ||
         error == boost::system::errc::protocol_not_supported;
}

ErrorCode last_os_error() { return {errno, boost::system::system_category()}; }

// The accept queue asked for: 4,096, which the system cuts to its own
// bound (net.core.somaxconn on Linux, 4,096 by default; kern.ipc.somaxconn
// on Darwin, 128 by default). Not SOMAXCONN, which Darwin's headers give
// as 128, so that a Mac whose bound was raised would still get 128;
// Linux's SOMAXCONN is this same 4,096. A queue as long as the system
// allows keeps the browser's connection in it while a flood's fill it;
// the listener takes them as fast as it can either way.
constexpr int LISTEN_BACKLOG = 4096;

// Opens, binds and listens on the socket with the system's calls, and only
// then hands it to the acceptor, whose reactor would otherwise watch it
// from its opening: a TCP socket not yet listening reports a hang-up, which
// wakes the entrance's I/O thread once for nothing, for each listener.
ErrorCode open_acceptor(Acceptor& acceptor, const Tcp::endpoint& endpoint) {
  const Tcp protocol = endpoint.protocol();
  const int fd =
      ::socket(protocol.family(), protocol.type(), protocol.protocol());
  if (fd < 0) return last_os_error();
  ErrorCode error;
  // Not inherited by anything the process may start; two steps, as macOS
  // has no SOCK_CLOEXEC.
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) error = last_os_error();
  const int yes = 1;
  if (!error && endpoint.address().is_v6() &&
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes) != 0) {
    error = last_os_error();
  }
  if (!error && ::bind(fd, endpoint.data(),
                       static_cast<socklen_t>(endpoint.size())) != 0) {
    error = last_os_error();
  }
  if (!error && ::listen(fd, LISTEN_BACKLOG) != 0) {
    error = last_os_error();
  }
  if (!error) acceptor.assign(protocol, fd, error);
  if (error) ::close(fd);
  return error;
}

Result<asio::ip::address> parse_address(std::string_view text) {
  ErrorCode error;
  asio::ip::address address = asio::ip::make_address(std::string(text), error);
  if (error) return Failure{os_error_text(error)};
  return address;
}

// Runs `work` on `io` and waits until it ran, or CLOSE_WAIT passed. The
// promise is shared with the post, so that a post that runs after its
// waiter gave up still finds it.
template <typename Work>
void run_on(IoThread& io, Work work) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  asio::post(io.context, [done, work = std::move(work)]() mutable {
    work();
    done->set_value();
  });
  ran.wait_for(CLOSE_WAIT);
}

}  // namespace

Result<Listener> bind_listener(const ListenAddresses& addresses,
                               const ListenerLimits& limits) {
  Result<asio::ip::address> primary = parse_address(addresses.primary);
  if (!primary.ok()) return Failure{primary.error()};
  std::optional<asio::ip::address> secondary;
  if (!addresses.secondary.empty()) {
    Result<asio::ip::address> parsed = parse_address(addresses.secondary);
    if (!parsed.ok()) return Failure{parsed.error()};
    secondary = parsed.value();
  }
  const std::size_t shard_count = std::max<std::size_t>(
      1, limits.connection_threads > 0 ? limits.connection_threads
                                       : io_thread_count());
  Result<std::vector<IoThread*>> given = io_threads_for_listener(shard_count);
  if (!given.ok()) return Failure{given.error()};
  const std::vector<IoThread*>& threads = given.value();
  // Each shard takes an even share of the limits that count.
  ListenerLimits share = limits;
  share.max_connections = std::max<std::size_t>(
      1, (limits.max_connections + shard_count - 1) / shard_count);
  share.max_bodies = std::max<std::size_t>(
      1, (limits.max_bodies + shard_count - 1) / shard_count);
  if (share.request_bytes == 0) {
    share.request_bytes = REQUEST_BYTES_BUDGET / io_thread_count();
  }

  const int ceiling = descriptor_ceiling();
  ErrorCode error;
  for (unsigned attempt = 0; attempt < MAX_BIND_ATTEMPTS; ++attempt) {
    auto state = std::make_shared<ListenerState>(limits);
    state->descriptor_ceiling = ceiling;
    for (IoThread* thread : threads) {
      state->shards.push_back(std::make_unique<Shard>(*thread, share));
    }
    // The entrances go to the listener's threads in turn, the primary's to
    // the first.
    std::vector<std::unique_ptr<Entrance>>& entrances = state->entrances;
    entrances.push_back(std::make_unique<Entrance>(*threads[0]));
    const std::uint16_t port = attempt == 0 ? addresses.first_port : 0;
    error = open_acceptor(entrances[0]->acceptor, {primary.value(), port});
    if (error) return Failure{os_error_text(error)};
    const Tcp::endpoint local = entrances[0]->acceptor.local_endpoint(error);
    if (!error) state->port = local.port();
    if (secondary && state->port) {
      entrances.push_back(
          std::make_unique<Entrance>(*threads[1 % threads.size()]));
      error = open_acceptor(entrances[1]->acceptor, {*secondary, *state->port});
      if (error == asio::error::address_in_use) {
        // Another process holds this port on the other family: the
        // browser might reach it instead. Try another port.
        ErrorCode ignored;
        entrances[0]->acceptor.close(ignored);
        continue;
      }
      if (error && !family_or_address_missing(error)) {
        return Failure{os_error_text(error)};
      }
      if (error) entrances.pop_back();
    }
    // The first accept is started here rather than posted to the
    // entrance's thread: no other thread has seen the acceptor yet, and
    // starting it costs no wake-up of a thread that may be asleep. From
    // here on only the entrance's thread touches it.
    for (const std::unique_ptr<Entrance>& entrance : entrances) {
      accept_next(state, *entrance);
    }
    return Listener(std::move(state));
  }
  return Failure{os_error_text(error)};
}

std::optional<std::uint16_t> bound_port(const Listener& listener) {
  return listener.state->port;
}

void close_listener(Listener listener) {
  std::shared_ptr<ListenerState> state = std::move(listener.state);
  if (!state) return;
  state->closed = true;
  // The port is released before this returns, so that no connection is
  // taken afterwards.
  for (const std::unique_ptr<Entrance>& entrance : state->entrances) {
    run_on(entrance->io, [state, at = entrance.get()] {
      ErrorCode ignored;
      at->acceptor.close(ignored);
      at->retry.cancel();
    });
  }
  for (const std::unique_ptr<Shard>& shard : state->shards) {
    run_on(shard->io, [state, at = shard.get()] { close_shard(*at); });
  }
  // Requests still queued are dropped, and their connections with them.
  std::deque<Request> dropped;
  {
    const MutexLock hold(state->mutex);
    dropped.swap(state->queue);
  }
}

Listener::Listener(std::shared_ptr<ListenerState> opened)
    : state(std::move(opened)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    Listener closing(std::move(*this));
    state = std::move(other.state);
  }
  return *this;
}

Listener::~Listener() {
  if (state) close_listener(std::move(*this));
}

}  // namespace zelto::http
