#include "http/request_reader.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "http/request_checks.h"

namespace zelto::http {

namespace bhttp = boost::beast::http;
using ErrorCode = boost::system::error_code;

namespace {

std::string_view buffered(const RequestReader& reader) {
  return {static_cast<const char*>(reader.buffer.data().data()),
          reader.buffer.data().size()};
}

// The shortest end of a chunked body: "0" CRLF CRLF.
constexpr std::size_t LAST_CHUNK_SIZE = 5;

// The most Transfer-Encoding fields a head may have; more are refused.
constexpr std::size_t MAX_CODING_FIELDS = 8;

// The values are gathered in a fixed array in the order sent, without allocating; a ninth field
// makes the framing unsound.
bool framing_is_sound(const Parser& parser) {
  std::array<std::string_view, MAX_CODING_FIELDS> values;
  std::size_t count = 0;
  for (const auto& field : parser.get()) {
    if (field.name() != bhttp::field::transfer_encoding) continue;
    if (count == values.size()) return false;
    values[count++] = field.value();
  }
  return transfer_coding_is_framed({values.data(), count});
}

HeadOutcome refused(unsigned status) { return {HeadOutcome::REFUSED, status}; }

}  // namespace

HeadOutcome read_head(RequestReader& reader) {
  if (!reader.parser) {
    reader.parser.emplace();
    // The parser's limit has 32 bits, so a larger one is capped instead of wrapping to a small
    // number.
    reader.parser->header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(
            reader.head_limit, std::numeric_limits<std::uint32_t>::max())));
    // The reader of a body decides how much of it to take.
    reader.parser->body_limit((std::numeric_limits<std::uint64_t>::max)());
    reader.scanned = 0;
    reader.chunk_waiting = false;
  }
  if (reader.buffer.size() == 0) return {};
  // Runs before put() and consume(), while the bytes it has to see are still in the buffer.
  const HeadLines lines = scan_head_lines(buffered(reader), reader.scanned);
  if (lines == HeadLines::MALFORMED) return refused(400);
  ErrorCode error;
  const std::size_t used = reader.parser->put(reader.buffer.data(), error);
  // Worked out before consume(), which may take the request line out of the buffer.
  const bool well_formed_version =
      error == bhttp::error::bad_version &&
      names_a_well_formed_version(buffered(reader));
  reader.buffer.consume(used);
  // The offset counts from the buffer's start, which consume() has just moved.
  if (used > 0) reader.scanned = 0;
  if (error == bhttp::error::need_more) {
    // A full buffer can take no further bytes, so a head that still needs some can never end.
    if (reader.buffer.size() >= reader.buffer.max_size()) return refused(431);
    return {};
  }
  if (error == bhttp::error::header_limit ||
      error == bhttp::error::buffer_overflow) {
    return refused(431);
  }
  if (well_formed_version) return refused(505);
  if (error) return refused(400);
  if (!reader.parser->is_header_done()) return {};
  // The parser's word that the head is done is not enough: the scan must have found the same end
  // by CRLFs alone.
  if (lines != HeadLines::WELL_FORMED || !framing_is_sound(*reader.parser)) {
    return refused(400);
  }
  return {HeadOutcome::READY, 0};
}

// Never allocates for `body`: when its capacity is too small, `wanted` gets the capacity to
// provide and the caller calls again. That leaves the decision about memory to the caller.
BodyStep read_body_bytes(RequestReader& reader, std::string& body,
                         std::size_t cap, std::size_t& wanted) {
  Parser& parser = *reader.parser;
  for (;;) {
    // Comes before the test of `cap`, so a finished body of exactly `cap` bytes is complete, not
    // cut.
    if (parser.is_done()) return BodyStep::COMPLETE;
    const std::size_t filled = body.size();
    if (filled >= cap) return BodyStep::CUT;
    if (reader.buffer.size() == 0) return BodyStep::NEED_BYTES;
    // Beast (1.74) asserts that a last chunk it has once asked more bytes
    // for comes back with at least five bytes; "0" CRLF CRLF is five, so
    // waiting for them delays nothing that could complete.
    if (reader.chunk_waiting && reader.buffer.size() < LAST_CHUNK_SIZE) {
      return BodyStep::NEED_BYTES;
    }
    // Decoded bytes never outnumber the buffered ones, as chunk framing only adds to them. With
    // `cap` 100, 90 filled and 40 buffered, the room is 10.
    const std::size_t room =
        std::min(cap - filled, std::max<std::size_t>(reader.buffer.size(), 1));
    if (filled + room > body.capacity()) {
      // `filled + room` is at most `cap`, so capping the growth still leaves enough for this step.
      wanted =
          std::min(cap, std::max({filled + room, BODY_GROWTH * body.capacity(),
                                  FIRST_BODY_RESERVE}));
      return BodyStep::NEED_ROOM;
    }
    body.resize(filled + room);
    auto& target = parser.get().body();
    target.data = body.data() + filled;
    target.size = room;
    target.more = true;
    ErrorCode error;
    const std::size_t used = parser.put(reader.buffer.data(), error);
    reader.buffer.consume(used);
    // Beast lowers `target.size` by what it wrote, so the rest is unused room: 90 filled, room 10
    // and 4 left make 96.
    body.resize(filled + room - target.size);
    // The caller may grow or move `body` between calls, so the parser keeps no pointer into it.
    target.data = nullptr;
    target.size = 0;
    reader.chunk_waiting =
        parser.chunked() && error == bhttp::error::need_more && used == 0;
    if (error == bhttp::error::need_buffer) continue;
    if (error == bhttp::error::need_more) {
      // Without progress only new bytes help; after any progress the loop tries again with what is
      // left.
      if (used == 0 && body.size() == filled) return BodyStep::NEED_BYTES;
      continue;
    }
    if (error) return BodyStep::MALFORMED;
  }
}

std::optional<std::size_t> whole_body_length(const RequestReader& reader,
                                             std::size_t most) {
  const Parser& parser = *reader.parser;
  if (parser.chunked()) return std::nullopt;
  const boost::optional<std::uint64_t> length = parser.content_length();
  if (!length || *length > most || *length > reader.buffer.size()) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(*length);
}

// The whole value is compared, without regard to case, so a list that merely contains
// "100-continue" does not count.
bool wants_continue(const Parser& parser) {
  for (const auto& field : parser.get()) {
    if (field.name() == bhttp::field::expect &&
        boost::beast::iequals(field.value(), "100-continue")) {
      return true;
    }
  }
  return false;
}

// An unfinished body would leave its bytes to be read as the next request. Version 11 is HTTP/1.1,
// so a 1.0 client's connection closes even if it asks for keep-alive.
bool may_keep_alive(const Parser& parser) {
  return parser.keep_alive() && parser.is_done() &&
         parser.get().version() == 11;
}

}  // namespace zelto::http
