/*
 * Checks raw head bytes and Transfer-Encoding values without allocating or keeping state. The one
 * thing carried between calls is the scan's offset, which the caller owns.
 */
#include "http/request_checks.h"

#include <boost/beast/core/string.hpp>

namespace zelto::http {

HeadLines scan_head_lines(std::string_view data, std::size_t& from) {
  std::size_t i = from;
  while (i < data.size()) {
    const char c = data[i];
    if (c == '\n') return HeadLines::MALFORMED;
    if (c != '\r') {
      ++i;
      continue;
    }
    // The byte after this CR has not come yet. The scan stops on the CR, not after it, so that the
    // next call sees the pair whole.
    if (i + 1 == data.size()) break;
    if (data[i + 1] != '\n') return HeadLines::MALFORMED;
    // A CRLF right after another ends the head.
    if (i >= 2 && data[i - 2] == '\r' && data[i - 1] == '\n') {
      // In "GET / HTTP/1.1" CRLF CRLF the CRs are at 14 and 16, so `from` becomes 18, the body's
      // first byte. The look back may reach before the old `from`, so `data` must still hold the
      // bytes already scanned.
      from = i + 2;
      return HeadLines::WELL_FORMED;
    }
    i += 2;
  }
  from = i;
  return HeadLines::INCOMPLETE;
}

namespace {

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

bool transfer_coding_is_framed(std::span<const std::string_view> values) {
  if (values.empty()) return true;
  std::size_t chunked = 0;
  bool last_is_chunked = false;
  for (std::string_view value : values) {
    for (;;) {
      const std::size_t comma = value.find(',');
      const std::string_view coding = trimmed(value.substr(0, comma));
      // An empty element is no coding; "gzip, , chunked" is refused
      // rather than guessed at.
      if (coding.empty()) return false;
      // Set anew for each coding, so after the loops it tells about the last one of the last
      // field.
      last_is_chunked = boost::beast::iequals(coding, "chunked");
      if (last_is_chunked) ++chunked;
      if (comma == std::string_view::npos) break;
      // After a trailing comma an empty rest is left, which the next turn refuses.
      value.remove_prefix(comma + 1);
    }
  }
  return chunked == 1 && last_is_chunked;
}

bool names_a_well_formed_version(std::string_view head) {
  const std::size_t line_end = head.find("\r\n");
  if (line_end == std::string_view::npos) return false;
  const std::string_view line = head.substr(0, line_end);
  const std::size_t space = line.rfind(' ');
  if (space == std::string_view::npos) return false;
  const std::string_view version = line.substr(space + 1);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The size is checked first, so the indexes are in range; "HTTP/10.0" has nine characters and
  // fails here.
  return version.size() == 8 && version.starts_with("HTTP/") &&
         digit(version[5]) && version[6] == '.' && digit(version[7]);
}

}  // namespace zelto::http
