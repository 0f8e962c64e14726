/*
 * Cuts a reply head down to status, close flag and body length by plain text search, resetting the
 * output first so nothing carries over from an earlier reply.
 */
#include "reply_head.h"

#include <algorithm>
#include <charconv>
#include <string>

namespace zelto::attack {

bool parse_reply_head(std::string_view head, ReplyHead& reply) {
  reply = ReplyHead{};
  if (head.size() < 12 || head.substr(0, 9) != "HTTP/1.1 ") return false;
  const auto [status_end, status_error] =
      std::from_chars(head.data() + 9, head.data() + 12, reply.status);
  // All three characters must be digits: "20x" stops after two and is refused.
  if (status_error != std::errc{} || status_end != head.data() + 12) {
    return false;
  }
  // Header names in any letter case: the head is searched in lower case.
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  // Gives the last header a line end too, so both searches can match it, and stops the space
  // skipping and number parsing inside the string.
  lower += "\r\n";
  reply.closes = lower.find("\r\nconnection: close\r\n") != std::string::npos;
  constexpr std::string_view LENGTH = "\r\ncontent-length:";
  const std::size_t at = lower.find(LENGTH);
  if (at == std::string::npos) {
    return reply.status < 200 || reply.status == 204;
  }
  std::size_t from = at + LENGTH.size();
  while (lower[from] == ' ') ++from;
  const auto [end, error] = std::from_chars(
      lower.data() + from, lower.data() + lower.size(), reply.length);
  return error == std::errc{} && (*end == '\r' || *end == ' ');
}

}  // namespace zelto::attack
