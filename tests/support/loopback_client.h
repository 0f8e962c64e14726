// A bare TCP client on 127.0.0.1 for the tests of the listener: every
// byte under the test's control, every wait bounded. Test code only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelto::loopback {

// A TCP socket of `family` whose sends raise no SIGPIPE when the peer has
// gone: on Darwin through SO_NOSIGPIPE, the option it documents for this
// (it defines MSG_NOSIGNAL as well, so a choice between the two at build
// time always took the flag); Linux has no such option, and send_text()
// passes MSG_NOSIGNAL wherever it is defined.
inline int tcp_socket(int family) {
  const int fd = ::socket(family, SOCK_STREAM, 0);
#if defined(SO_NOSIGPIPE)
  const int on = 1;
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  return fd;
}

// A connected socket, or -1 with errno set when the connect fails. The
// caller closes it.
inline int connect_to(std::uint16_t port) {
  const int fd = tcp_socket(AF_INET);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
      0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// The same over ::1.
inline int connect_to6(std::uint16_t port) {
  const int fd = tcp_socket(AF_INET6);
  if (fd < 0) return -1;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  address.sin6_addr = in6addr_loopback;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
      0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A socket bound to 127.0.0.1 (or ::1, IPv6 only) at `port`, not
// listening; -1 with errno set when binding fails. The caller closes it.
inline int bind_loopback(int family, std::uint16_t port) {
  const int fd = tcp_socket(family);
  if (fd < 0) return -1;
  int bound = -1;
  if (family == AF_INET6) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (bound != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// The port a bound socket holds.
inline std::uint16_t local_port(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  }
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

inline bool can_connect(std::uint16_t port) {
  const int fd = connect_to(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Whether all of `text` was sent; false, without a signal, when the server
// has closed the connection.
inline bool send_text(int fd, std::string_view text) {
#ifdef MSG_NOSIGNAL
  constexpr int FLAGS = MSG_NOSIGNAL;
#else
  constexpr int FLAGS = 0;  // the socket's SO_NOSIGPIPE (tcp_socket())
#endif
  return ::send(fd, text.data(), text.size(), FLAGS) ==
         static_cast<ssize_t>(text.size());
}

// What the server sends within `timeout`, until it pauses for 100 ms after
// the first bytes, closes, or has sent `enough` bytes.
inline std::string read_some(int fd, std::chrono::milliseconds timeout,
                             std::size_t enough = std::string::npos) {
  std::string got;
  pollfd waiting{fd, POLLIN, 0};
  char buffer[4096];
  while (got.size() < enough &&
         ::poll(&waiting, 1, static_cast<int>(timeout.count())) > 0) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
    timeout = std::chrono::milliseconds(100);
  }
  return got;
}

// Whether the server closed `fd` within `timeout`.
inline bool closed_by_server(int fd, std::chrono::milliseconds timeout) {
  pollfd waiting{fd, POLLIN, 0};
  if (::poll(&waiting, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, 0) <= 0;
}

// Sends `request` on a new connection and returns what comes back within
// five seconds (at most `enough` bytes).
inline std::string exchange(std::uint16_t port, std::string_view request,
                            std::size_t enough = std::string::npos) {
  const int fd = connect_to(port);
  if (fd < 0) return {};
  std::string got;
  if (send_text(fd, request)) {
    got = read_some(fd, std::chrono::milliseconds(5000), enough);
  }
  ::close(fd);
  return got;
}

}  // namespace zelto::loopback
