// Opening a TCP connection to the sign-in port over either loopback
// address, from a chosen IPv4 source address if asked: what the
// browser-like client and the floods share.
//
// Threads: any; nothing is kept.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelto::attack {

// Where a connection goes and comes from.
struct Endpoint {
  std::uint16_t port = 0;
  bool ipv6 = false;  // [::1] rather than 127.0.0.1
  // With IPv4, the source address in host order; 0 lets the system choose.
  std::uint32_t source = 0;
};

// A non-blocking, close-on-exec TCP socket with TCP_NODELAY whose connect
// to `endpoint` has started (or already completed); -1 with errno set when
// the socket, its bind or its connect failed at once.
int start_connect(const Endpoint& endpoint);

// Raises this process's soft limit of descriptors to its hard limit, for
// the floods of thousands of connections, and returns the soft limit now.
// Children started afterwards inherit it.
std::size_t raise_descriptor_limit();

}  // namespace zelto::attack
