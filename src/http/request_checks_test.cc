/*
 * Runs the head checks on literal inputs, mostly as tables of cases with a trace that names the
 * failing one. The scan is tested both on whole heads and on heads that grow byte by byte, as its
 * offset must carry over between calls.
 */
#include "http/request_checks.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelto::http {
namespace {

TEST(ScanHeadLines, FindsBareLineEndsBeforeTheHeadsEnd) {
  struct Case {
    const char* name;
    std::string_view data;
    HeadLines expected;
    std::size_t from_after;
  };
  // Offsets count from the head's start: the request line takes 14 bytes and its CRLF 2, "Host: x"
  // CRLF takes 9 more, which makes 25, and the empty line ends at 27. The bare LF in "body" lies
  // after that and is not looked at. A head cut after its CR stops at 14, on the CR itself.
  const Case cases[] = {
      {"whole", "GET / HTTP/1.1\r\nHost: x\r\n\r\nbody\n",
       HeadLines::WELL_FORMED, 27},
      {"no headers", "GET / HTTP/1.1\r\n\r\n", HeadLines::WELL_FORMED, 18},
      {"not ended", "GET / HTTP/1.1\r\nHost: x\r\n", HeadLines::INCOMPLETE, 25},
      {"ends in CR", "GET / HTTP/1.1\r", HeadLines::INCOMPLETE, 14},
      {"bare LF ends the request line", "GET / HTTP/1.1\n\r\n",
       HeadLines::MALFORMED, 0},
      {"bare LF ends the head", "GET / HTTP/1.1\r\n\n", HeadLines::MALFORMED,
       0},
      {"lone CR", "GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", HeadLines::MALFORMED, 0},
      {"LF first", "\nGET / HTTP/1.1\r\n\r\n", HeadLines::MALFORMED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t from = 0;
    EXPECT_EQ(scan_head_lines(c.data, from), c.expected);
    // The offset has a use only where the scan can go on or the head has ended, so it is not
    // compared for a malformed one.
    if (c.expected != HeadLines::MALFORMED) {
      EXPECT_EQ(from, c.from_after);
    }
  }
}

// Fed a byte at a time, as a dripping client sends it, the scan finds what
// it finds on the whole.
TEST(ScanHeadLines, GoesOnWhereItStopped) {
  for (const std::string_view head :
       {std::string_view("GET / HTTP/1.1\r\nHost: x\r\n\r\n"),
        std::string_view("GET / HTTP/1.1\r\nHost: x\r\r\n\r\n")}) {
    SCOPED_TRACE(std::string(head));
    std::size_t whole_from = 0;
    const HeadLines whole = scan_head_lines(head, whole_from);
    std::size_t from = 0;
    HeadLines last = HeadLines::INCOMPLETE;
    // The good head is decided at 27 bytes, where the scan resumes at 25 and looks back at the
    // CRLF before it. The bad one is decided at 25 bytes, when the CR at 23 turns out to be
    // followed by another CR.
    for (std::size_t size = 1; size <= head.size(); ++size) {
      last = scan_head_lines(head.substr(0, size), from);
      if (last != HeadLines::INCOMPLETE) break;
    }
    EXPECT_EQ(last, whole);
  }
}

TEST(TransferCodingIsFramed, OnlyChunkedOnceAndLast) {
  struct Case {
    std::vector<std::string_view> values;
    bool framed;
  };
  // No field at all is framed, while one empty field is not. Values of several fields count as one
  // list, so "chunked" in two fields is refused like "chunked, chunked". A parameter makes
  // "chunked;q=1" another coding.
  const Case cases[] = {
      {{}, true},
      {{"chunked"}, true},
      {{"CHUNKED"}, true},
      {{"gzip, chunked"}, true},
      {{"gzip", " chunked "}, true},
      {{"chunked, chunked"}, false},
      {{"chunked,chunked"}, false},
      {{"chunked", "chunked"}, false},
      {{"chunked, gzip, chunked"}, false},
      {{"chunked, gzip"}, false},
      {{"gzip"}, false},
      {{"chunked;q=1"}, false},
      {{"gzip, , chunked"}, false},
      {{""}, false},
      {{"chunked, "}, false},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (std::string_view value : c.values)
      shown += "[" + std::string(value) + "]";
    SCOPED_TRACE(shown);
    EXPECT_EQ(transfer_coding_is_framed(c.values), c.framed);
  }
}

// Version 2.0 passes, as only the form counts here. A line without its CRLF fails, and so does one
// without a space, even when the next line reads like a version.
TEST(NamesAWellFormedVersion, LooksAtTheRequestLineOnly) {
  EXPECT_TRUE(names_a_well_formed_version("GET / HTTP/2.0\r\n\r\n"));
  EXPECT_TRUE(names_a_well_formed_version("GET / HTTP/1.1\r\n"));
  EXPECT_FALSE(names_a_well_formed_version("GET / HTTP/10.0\r\n"));
  EXPECT_FALSE(names_a_well_formed_version("GET / HTTP/1.x\r\n"));
  EXPECT_FALSE(names_a_well_formed_version("GET / HTTP/1.1"));
  EXPECT_FALSE(names_a_well_formed_version("GET / http/1.1\r\n"));
  EXPECT_FALSE(names_a_well_formed_version("GET\r\nHTTP/1.1\r\n"));
}

}  // namespace
}  // namespace zelto::http
