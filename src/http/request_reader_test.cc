/*
 * Feeds hand-written bytes to the request reader and checks what each call reports, with no socket
 * or thread. Bytes go into the reader's buffer, read_head() takes the head off, and
 * read_body_bytes() then moves the body into a string the test owns. That order matters, because
 * the body calls use the parser that read_head() leaves in the reader. Each test builds its own
 * reader, so no state passes between tests.
 */
#include "http/request_reader.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace zelto::http {
namespace {

void receive_bytes(RequestReader& reader, std::string_view bytes) {
  // With no bytes, either pointer below may be null, which memcpy must not be given even for a
  // size of zero.
  if (bytes.empty()) return;
  const auto room = reader.buffer.prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  reader.buffer.commit(bytes.size());
}

// Gives the reader `bytes`, which start with a whole request head, and
// reads the head.
void read_a_head(RequestReader& reader, std::string_view bytes) {
  receive_bytes(reader, bytes);
  ASSERT_EQ(read_head(reader).kind, HeadOutcome::READY);
}

TEST(ReadHead, ReadsOrRefusesWhatCame) {
  struct Case {
    const char* name;
    std::string bytes;
    HeadOutcome expected;
  };
  // In the bare LF case a proper CRLF CRLF follows later, so a search for that ending alone would
  // miss the bad line ends before it.
  const Case cases[] = {
      {"whole", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", {HeadOutcome::READY, 0}},
      {"not yet whole",
       "GET / HTTP/1.1\r\nHost: x\r\n",
       {HeadOutcome::NEED_MORE, 0}},
      {"nothing", "", {HeadOutcome::NEED_MORE, 0}},
      {"bare LF",
       "GET / HTTP/1.1\n\nGET / HTTP/1.1\r\n\r\n",
       {HeadOutcome::REFUSED, 400}},
      {"chunked twice",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
       {HeadOutcome::REFUSED, 400}},
      {"version 2.0", "GET / HTTP/2.0\r\n\r\n", {HeadOutcome::REFUSED, 505}},
      {"version 1.2", "GET / HTTP/1.2\r\n\r\n", {HeadOutcome::REFUSED, 505}},
      {"no version", "GET /\r\n\r\n", {HeadOutcome::REFUSED, 400}},
      {"garbage", "\x01\x02\r\n\r\n", {HeadOutcome::REFUSED, 400}},
      {"head over the limit",
       "GET / HTTP/1.1\r\nX: " + std::string(200, 'x') + "\r\n\r\n",
       {HeadOutcome::REFUSED, 431}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh reader per case, since a refused one must not read on. The long head is 223 bytes,
    // over this limit of 128 but well within the buffer, which has READ_AHEAD more.
    RequestReader reader(128);
    receive_bytes(reader, c.bytes);
    const HeadOutcome outcome = read_head(reader);
    EXPECT_EQ(outcome.kind, c.expected.kind);
    EXPECT_EQ(outcome.status, c.expected.status);
  }
}

TEST(ReadBodyBytes, AsksForRoomAndStopsAtTheCap) {
  RequestReader reader(1024);
  const std::string sent(40, 'b');
  read_a_head(reader, "POST / HTTP/1.1\r\nContent-Length: 40\r\n\r\n" + sent);
  std::string body;
  std::size_t wanted = 0;
  // Room beyond the string's own, at most the cap.
  EXPECT_EQ(read_body_bytes(reader, body, 32, wanted), BodyStep::NEED_ROOM);
  // The growth rule would ask for at least FIRST_BODY_RESERVE, but the cap of 32 is lower and
  // wins.
  EXPECT_EQ(wanted, 32u);
  body.reserve(wanted);
  EXPECT_EQ(read_body_bytes(reader, body, 32, wanted), BodyStep::CUT);
  EXPECT_EQ(body, sent.substr(0, 32));
}

TEST(ReadBodyBytes, ReadsAChunkedBodyAsItComes) {
  RequestReader reader(1024);
  read_a_head(reader,
              "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab");
  // Clearing a string keeps its capacity in practice, so NEED_ROOM does not come up here.
  std::string body(FIRST_BODY_RESERVE, '\0');
  body.clear();
  std::size_t wanted = 0;
  // The chunk announces 3 bytes and only "ab" has come.
  EXPECT_EQ(read_body_bytes(reader, body, 100, wanted), BodyStep::NEED_BYTES);
  receive_bytes(reader, "c\r\n0\r\n\r\nGET /next HTTP/1.1\r\n\r\n");
  EXPECT_EQ(read_body_bytes(reader, body, 100, wanted), BodyStep::COMPLETE);
  EXPECT_EQ(body, "abc");
  // What follows the body is the next request.
  reader.parser.reset();
  // No bytes are added before this call, so the head must come from what the body left in the
  // buffer.
  ASSERT_EQ(read_head(reader).kind, HeadOutcome::READY);
  EXPECT_EQ(reader.parser->get().target(), "/next");
}

// A client may send its body a byte at a time; where the parser asserts
// more than it needs (Beast's last chunk), the reader waits for it.
TEST(ReadBodyBytes, ReadsAChunkedBodyThatComesAByteAtATime) {
  RequestReader reader(1024);
  read_a_head(reader, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
  const std::string_view body_bytes = "2\r\nok\r\n0\r\nA: b\r\n\r\n";
  std::string body(FIRST_BODY_RESERVE, '\0');
  body.clear();
  BodyStep step = BodyStep::NEED_BYTES;
  for (const char c : body_bytes) {
    // Every byte before the last must leave the body unfinished, so COMPLETE may come only with
    // the blank line after the trailer "A: b".
    ASSERT_EQ(step, BodyStep::NEED_BYTES);
    receive_bytes(reader, std::string_view(&c, 1));
    std::size_t wanted = 0;
    step = read_body_bytes(reader, body, 100, wanted);
  }
  EXPECT_EQ(step, BodyStep::COMPLETE);
  EXPECT_EQ(body, "ok");
}

TEST(ReadBodyBytes, ReportsBadChunkedCoding) {
  RequestReader reader(1024);
  // The head is still READY: "zz" is no hexadecimal chunk size, but that shows only when the body
  // is read.
  read_a_head(reader,
              "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  std::string body;
  std::size_t wanted = 0;
  // Less than the string's own room is needed before the coding fails.
  EXPECT_EQ(read_body_bytes(reader, body, 100, wanted), BodyStep::MALFORMED);
}

}  // namespace
}  // namespace zelto::http
