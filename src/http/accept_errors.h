// What an entrance does after a failed accept: the rule, apart from the
// socket calls. Pure, but for still_listening(); any thread.
//
// A failed accept almost always speaks of the one connection it was taking,
// which is gone: no failure of that kind may end a session, since any local
// process or web page can make one (a connection reset before it is taken,
// say). Only a listening socket that is itself gone ends it. The same as
// Asio does within its own accept for ECONNABORTED and EPROTO, and as libuv
// does for every failure (it reports it and keeps accepting); unlike both,
// a failure that may come again at once, such as a lack of buffers, waits
// before the next try, so that it cannot keep a thread busy.
#pragma once

#include <chrono>

namespace zelto::http {

enum class AcceptFailure {
  // The connection being taken failed and is gone, taken off the queue, or
  // a signal came (EINTR), or none was ready (EAGAIN): accept the next at
  // once. Each lost connection cost a client a connection, so retrying at
  // once costs no more than accepting them would, at any rate; and an
  // accept with none ready waits for one.
  RETRY_NOW,
  // Out of descriptors: close a connection to make room, then accept.
  OUT_OF_DESCRIPTORS,
  // Anything else, which may not have taken a connection off the queue
  // and so may come again at once: accept again after accept_backoff().
  TRANSIENT,
  // The listening socket itself is gone (EBADF, ENOTSOCK, or EINVAL once
  // it no longer listens): the listener can accept no more.
  LISTENER_GONE,
};

// What a failed accept with `error_number` (an errno value; 0 for a
// failure that has none) calls for. `listening` says whether the listening
// socket still listens; it is asked only of EINVAL (needs_listening_check()).
//
// EINVAL is ambiguous: accept(2) gives it for a socket that does not
// listen, while on Darwin Asio reports with it the failure to set
// SO_NOSIGPIPE on a connection that was reset before it was taken, which
// xnu refuses.
AcceptFailure classify_accept_error(int error_number, bool listening);

// Whether classify_accept_error() reads `listening` for `error_number`.
bool needs_listening_check(int error_number);

// Whether the socket `fd` is a listening socket (SO_ACCEPTCONN, which
// Linux and Darwin both answer). False when it cannot be asked, for a
// closed descriptor say.
bool still_listening(int fd);

// The longest an entrance waits after TRANSIENT failures.
inline constexpr std::chrono::milliseconds ACCEPT_BACKOFF_MOST{100};

// The pause before the next accept after `in_a_row` TRANSIENT failures
// with no connection accepted between them (1 for the first): `first`
// (the listener's accept_retry), doubling with each further one up to
// ACCEPT_BACKOFF_MOST, or `first` where that is longer. So about ten
// tries a second while a failure lasts, and the browser's connection waits
// at most ACCEPT_BACKOFF_MOST once it has passed.
std::chrono::milliseconds accept_backoff(unsigned in_a_row,
                                         std::chrono::milliseconds first);

}  // namespace zelto::http
