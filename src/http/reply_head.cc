#include "http/reply_head.h"

#include <cstdio>
#include <ctime>

#include <boost/beast/http/status.hpp>

namespace zelto::http {

std::string_view http_date() {
  // No current time equals -1, so a thread's first call formats the text.
  thread_local std::time_t formatted_at = -1;
  thread_local char text[40];
  const std::time_t now = std::time(nullptr);
  if (now != formatted_at) {
    std::tm parts{};
    gmtime_r(&now, &parts);
    // Indexed by tm_wday from Sunday = 0 and tm_mon from January = 0; unlike strftime's names,
    // these do not change with the locale.
    static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed",
                                           "Thu", "Fri", "Sat"};
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr",
                                             "May", "Jun", "Jul", "Aug",
                                             "Sep", "Oct", "Nov", "Dec"};
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                  DAYS[parts.tm_wday], parts.tm_mday, MONTHS[parts.tm_mon],
                  parts.tm_year + 1900, parts.tm_hour, parts.tm_min,
                  parts.tm_sec);
    formatted_at = now;
  }
  return text;
}

void write_reply_head(std::string& head, unsigned status,
                      std::span<const ReplyHeader> headers,
                      std::size_t body_size, bool keep_alive) {
  begin_reply_head(head, status, headers);
  end_reply_head(head, http_date(), body_size, keep_alive);
}

void begin_reply_head(std::string& head, unsigned status,
                      std::span<const ReplyHeader> headers) {
  namespace bhttp = boost::beast::http;
  const std::string_view reason =
      bhttp::obsolete_reason(bhttp::int_to_status(status));
  head.clear();
  head.reserve(128 + reason.size() + 64 * headers.size());
  head.append("HTTP/1.1 ");
  head.append(std::to_string(status));
  head.push_back(' ');
  head.append(reason);
  head.append("\r\n");
  for (const ReplyHeader& header : headers) {
    head.append(header.name);
    head.append(": ");
    head.append(header.value);
    head.append("\r\n");
  }
}

void end_reply_head(std::string& head, std::string_view date,
                    std::size_t body_size, bool keep_alive) {
  head.append("Date: ");
  head.append(date);
  head.append("\r\nServer: zelto-native\r\nContent-Length: ");
  head.append(std::to_string(body_size));
  head.append(keep_alive ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
}

}  // namespace zelto::http
