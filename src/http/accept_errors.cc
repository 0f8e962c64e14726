#include "http/accept_errors.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace zelto::http {

AcceptFailure classify_accept_error(int error_number, bool listening) {
  switch (error_number) {
    case EBADF:
    case ENOTSOCK:
      return AcceptFailure::LISTENER_GONE;
    case EINVAL:
      return listening ? AcceptFailure::RETRY_NOW
                       : AcceptFailure::LISTENER_GONE;
    case EMFILE:
    case ENFILE:
      return AcceptFailure::OUT_OF_DESCRIPTORS;
    // The connection's own failure, which accept(2) on Linux passes on
    // from the new socket and says to retry like EAGAIN (EPERM: a firewall
    // refused it); ECONNABORTED on both systems.
    case ECONNABORTED:
    case EPROTO:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ECONNRESET:
    case ETIMEDOUT:
    case EPERM:
#if defined(ENONET)
    // Linux alone has it.
    case ENONET:
#endif
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return AcceptFailure::RETRY_NOW;
    default:
      return AcceptFailure::TRANSIENT;
  }
}

bool needs_listening_check(int error_number) { return error_number == EINVAL; }

bool still_listening(int fd) {
  int listening = 0;
  socklen_t size = sizeof listening;
  return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 &&
         listening != 0;
}

std::chrono::milliseconds accept_backoff(unsigned in_a_row,
                                         std::chrono::milliseconds first) {
  const std::chrono::milliseconds most = std::max(first, ACCEPT_BACKOFF_MOST);
  std::chrono::milliseconds pause = first;
  for (unsigned i = 1; i < in_a_row && pause < most; ++i) pause *= 2;
  return std::min(pause, most);
}

}  // namespace zelto::http
