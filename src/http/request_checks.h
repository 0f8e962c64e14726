// Checks of a request head that the parser leaves to its user: pure, any
// thread.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace zelto::http {

enum class HeadLines {
  INCOMPLETE,   // no bad line end yet, and the head has not ended
  WELL_FORMED,  // every line of the head ends in CRLF, up to its empty line
  MALFORMED,    // a bare LF or a lone CR before the head's end
};

// Looks at `data`, which starts where a request head starts, from `from`
// on, up to the empty line that ends the head. Every line must end in CRLF
// (RFC 9112 §2.2): a parser that took a bare LF as a line end would read
// other requests out of the bytes than one that does not. When the head has
// not ended, `from` is where to go on once more bytes came.
HeadLines scan_head_lines(std::string_view data, std::size_t& from);

// Whether a request with these Transfer-Encoding field values, in the
// order sent, is framed as its sender means it: with no value at all, or
// with "chunked" once over all of them, as the last coding (RFC 9112
// §6.1). A parser that took any other list as chunked, or as no body, would
// find the body's end elsewhere than the client's other readers do.
bool transfer_coding_is_framed(std::span<const std::string_view> values);

// Whether the request line at the start of `head` ends in a well-formed
// version "HTTP/" DIGIT "." DIGIT, which the server refuses with 505 when
// it is neither 1.0 nor 1.1, and a malformed one with 400.
bool names_a_well_formed_version(std::string_view head);

}  // namespace zelto::http
