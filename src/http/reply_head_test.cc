#include "http/reply_head.h"

#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace zelto::http {
namespace {

TEST(WriteReplyHead, WritesTheHeadersInOrderAndTheServersOwn) {
  const ReplyHeader headers[] = {{"Content-Type", "text/plain"},
                                 {"Cache-Control", "no-store"}};
  std::string head = "stale";
  write_reply_head(head, 200, headers, 5, true);
  const std::string date(http_date());
  EXPECT_EQ(head,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
            "Cache-Control: no-store\r\nDate: " +
                date + "\r\nServer: zelto-native\r\nContent-Length: 5\r\n\r\n");
  write_reply_head(head, 431, {}, 0, false);
  EXPECT_EQ(head,
            "HTTP/1.1 431 Request Header Fields Too Large\r\nDate: " + date +
                "\r\nServer: zelto-native\r\nContent-Length: 0\r\n"
                "Connection: close\r\n\r\n");
}

TEST(HttpDate, IsAnImfFixdate) {
  const std::regex imf(
      "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
      "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT");
  EXPECT_TRUE(std::regex_match(std::string(http_date()), imf)) << http_date();
}

}  // namespace
}  // namespace zelto::http
