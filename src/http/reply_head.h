// The status line and headers of a reply, written by the server: pure,
// any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "http/server.h"

namespace zelto::http {

// The "Date" header text of the current second, formatted once per second
// per thread; valid until the calling thread's next call.
std::string_view http_date();

// Writes the status line and headers of a reply into `head`, in place of
// what it held: `headers` in the order given, then "Date", "Server",
// "Content-Length" of `body_size`, and "Connection: close" unless
// `keep_alive`. Written by hand rather than through Beast's serializer: the
// head is a few fixed lines, and building it as one string in the
// connection's own room keeps the reply to one write and no allocation.
// The same as begin_reply_head() and then end_reply_head() with
// http_date().
void write_reply_head(std::string& head, unsigned status,
                      std::span<const ReplyHeader> headers,
                      std::size_t body_size, bool keep_alive);

// The first part of that head, in place of what `head` held: the status
// line and `headers`.
void begin_reply_head(std::string& head, unsigned status,
                      std::span<const ReplyHeader> headers);

// The rest, after begin_reply_head(): "Date" with `date`, "Server",
// "Content-Length" and, unless `keep_alive`, "Connection: close".
void end_reply_head(std::string& head, std::string_view date,
                    std::size_t body_size, bool keep_alive);

}  // namespace zelto::http
