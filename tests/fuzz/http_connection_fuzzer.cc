// A connection's byte handling, without a socket, as Beast's own request
// fuzzer drives its parser: the input is what one client sends, given to
// the connection's reader in pieces of the sizes that its first bytes
// choose; a holder answers every request as a session would (reading a
// POST's body first). Every reply must be whole and well formed, a head the
// server refuses must be answered by that refusal alone, and nothing after
// it may be read as a request.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "fuzz_check.h"
#include "http/reply_head.h"
#include "http/request_reader.h"

namespace {

namespace http = zelto::http;
namespace bhttp = boost::beast::http;

constexpr std::size_t MAX_HEAD = 1024;
constexpr std::size_t BODY_CAP = 64;

enum class Phase { HEAD, BODY, DRAINING };

struct Holder {
  http::RequestReader reader{MAX_HEAD};
  Phase phase = Phase::HEAD;
  std::string body;
  bool take_whole_bodies = false;
  // What the connection wrote, and how many replies of which kind.
  std::string sent;
  std::size_t replies = 0;
  std::size_t refusals = 0;
  // The length of `sent` once a refusal was written.
  std::size_t refused_at = 0;
};

void answer(Holder& holder, unsigned status, std::string_view body) {
  const bool keep_alive = http::may_keep_alive(*holder.reader.parser);
  std::string head;
  http::write_reply_head(head, status, {}, body.size(), keep_alive);
  holder.sent += head;
  holder.sent += body;
  ++holder.replies;
  holder.body.clear();
  if (keep_alive) {
    holder.reader.parser.reset();
    holder.phase = Phase::HEAD;
  } else {
    holder.phase = Phase::DRAINING;
  }
}

// Works through the bytes in the reader until it needs more.
void work(Holder& holder) {
  for (;;) {
    switch (holder.phase) {
      case Phase::DRAINING:
        holder.reader.buffer.consume(holder.reader.buffer.size());
        return;
      case Phase::HEAD: {
        const http::HeadOutcome outcome = http::read_head(holder.reader);
        if (outcome.kind == http::HeadOutcome::NEED_MORE) return;
        if (outcome.kind == http::HeadOutcome::REFUSED) {
          FUZZ_CHECK(outcome.status == 400 || outcome.status == 431 ||
                     outcome.status == 505);
          std::string head;
          http::write_reply_head(head, outcome.status, {}, 0, false);
          holder.sent += head;
          ++holder.replies;
          ++holder.refusals;
          holder.refused_at = holder.sent.size();
          holder.phase = Phase::DRAINING;
          continue;
        }
        const auto& request = holder.reader.parser->get();
        if (request.method() != bhttp::verb::post) {
          answer(holder, 404, "");
          continue;
        }
        if (holder.take_whole_bodies) {
          if (auto taken = http::take_buffered_body(holder.reader, BODY_CAP)) {
            FUZZ_CHECK(taken->bytes.size() <= BODY_CAP);
            answer(holder,
                   taken->status == http::BodyStatus::COMPLETE ? 200 : 400,
                   taken->bytes);
            continue;
          }
        }
        holder.phase = Phase::BODY;
        continue;
      }
      case Phase::BODY: {
        std::size_t wanted = 0;
        const http::BodyStep step =
            http::read_body_bytes(holder.reader, holder.body, BODY_CAP, wanted);
        FUZZ_CHECK(holder.body.size() <= BODY_CAP);
        switch (step) {
          case http::BodyStep::NEED_BYTES:
            return;
          case http::BodyStep::NEED_ROOM:
            FUZZ_CHECK(wanted > holder.body.capacity() && wanted <= BODY_CAP);
            holder.body.reserve(wanted);
            continue;
          case http::BodyStep::COMPLETE:
          case http::BodyStep::CUT:
            answer(holder, 200, holder.body);
            continue;
          case http::BodyStep::MALFORMED:
            answer(holder, 400, "");
            continue;
        }
      }
    }
  }
}

// Reads the replies in `sent` one after another with a client's parser;
// returns how many there were, each whole and well formed.
std::size_t count_well_formed(std::string_view sent) {
  std::size_t count = 0;
  while (!sent.empty()) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.eager(true);
    boost::system::error_code error;
    const std::size_t used =
        parser.put(boost::asio::buffer(sent.data(), sent.size()), error);
    FUZZ_CHECK(!error && parser.is_done());
    const auto& response = parser.get();
    FUZZ_CHECK(response.version() == 11);
    FUZZ_CHECK(response.count(bhttp::field::date) == 1);
    FUZZ_CHECK(response[bhttp::field::server] == "zelto-native");
    FUZZ_CHECK(response.count(bhttp::field::content_length) == 1);
    sent.remove_prefix(used);
    ++count;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 2) return 0;
  Holder holder;
  // The first byte: the largest piece the socket hands over at a time;
  // the second: whether short bodies are taken whole from the buffer.
  const std::size_t piece = 1 + data[0] % 64;
  holder.take_whole_bodies = (data[1] & 1) != 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
  while (!input.empty()) {
    auto& buffer = holder.reader.buffer;
    const std::size_t room = buffer.max_size() - buffer.size();
    // A full buffer is read no further, as the connection does.
    if (room == 0) break;
    const std::size_t n = std::min({piece, input.size(), room});
    std::memcpy(buffer.prepare(n).data(), input.data(), n);
    buffer.commit(n);
    input.remove_prefix(n);
    work(holder);
  }
  FUZZ_CHECK(count_well_formed(holder.sent) == holder.replies);
  // A refusal is the last thing written: nothing after the refused head
  // was read as a request.
  FUZZ_CHECK(holder.refusals <= 1);
  if (holder.refusals > 0) {
    FUZZ_CHECK(holder.sent.size() == holder.refused_at);
    FUZZ_CHECK(holder.phase == Phase::DRAINING);
  }
  return 0;
}
