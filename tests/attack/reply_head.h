// Reading the head of one of the server's replies: what the browser-like
// client and the keep-alive flood both need to find where a reply ends.
//
// Threads: any; nothing is kept.
#pragma once

#include <cstddef>
#include <string_view>

namespace zelto::attack {

struct ReplyHead {
  int status = 0;
  bool closes = false;     // "Connection: close"
  std::size_t length = 0;  // the body's bytes
};

// Parses a reply head without its blank line. False when malformed, or
// when a reply that must carry a body announces no length (every reply of
// this server but 1xx and 204 does).
bool parse_reply_head(std::string_view head, ReplyHead& reply);

}  // namespace zelto::attack
