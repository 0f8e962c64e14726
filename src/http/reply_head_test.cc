/*
 * Checks the reply head byte for byte and the date's form by a pattern. The expected head takes
 * its date from http_date() itself, so the first test holds for whatever the clock says and leaves
 * the date's form to the second.
 */
#include "http/reply_head.h"

#include <string>

#include <gtest/gtest.h>

namespace zelto::http {
namespace {

TEST(WriteReplyHead, WritesTheHeadersInOrderAndTheServersOwn) {
  const ReplyHeader headers[] = {{"Content-Type", "text/plain"},
                                 {"Cache-Control", "no-store"}};
  // Text left from before must not show up in the new head.
  std::string head = "stale";
  write_reply_head(head, 200, headers, 5, true);
  const std::string date(http_date());
  EXPECT_EQ(head,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
            "Cache-Control: no-store\r\nDate: " +
                date + "\r\nServer: zelto-native\r\nContent-Length: 5\r\n\r\n");
  // The same string again, now with no headers of the caller's and a connection that closes, which
  // adds the "Connection: close" line.
  write_reply_head(head, 431, {}, 0, false);
  EXPECT_EQ(head,
            "HTTP/1.1 431 Request Header Fields Too Large\r\nDate: " + date +
                "\r\nServer: zelto-native\r\nContent-Length: 0\r\n"
                "Connection: close\r\n\r\n");
}

// "Sun, 06 Nov 1994 08:49:37 GMT" (RFC 9110 §5.6.7): letters where the
// pattern has 'a', digits where it has '0', the rest as it stands.
TEST(HttpDate, IsAnImfFixdate) {
  constexpr std::string_view PATTERN = "aaa, 00 aaa 0000 00:00:00 GMT";
  const std::string_view date = http_date();
  ASSERT_EQ(date.size(), PATTERN.size()) << date;
  for (std::size_t i = 0; i < PATTERN.size(); ++i) {
    SCOPED_TRACE(i);
    const char c = date[i];
    if (PATTERN[i] == 'a') {
      EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) << date;
    } else if (PATTERN[i] == '0') {
      EXPECT_TRUE(c >= '0' && c <= '9') << date;
    } else {
      EXPECT_EQ(c, PATTERN[i]) << date;
    }
  }
  // The pattern takes any letters, so the names are looked up as well: the day at offset 0, the
  // month at offset 8, after "Sun, 06 ".
  EXPECT_NE(std::string_view("SunMonTueWedThuFriSat").find(date.substr(0, 3)),
            std::string_view::npos);
  EXPECT_NE(std::string_view("JanFebMarAprMayJunJulAugSepOctNovDec")
                .find(date.substr(8, 3)),
            std::string_view::npos);
}

}  // namespace
}  // namespace zelto::http
