/*
 * Runs the two steps in order, moving the parsed request into the second; a read error becomes an
 * empty success, while a reply error is passed on.
 */
#include "support/reply_to_line.h"

#include <utility>

#include "main/request_reader.h"

namespace zelto {

Result<std::optional<std::string>> reply_to_line(
    std::string_view line, const StartSession& start_session) {
  Result<ParsedRequest> request = read_request(line);
  if (!request.ok()) return std::optional<std::string>();
  Result<std::string> reply =
      reply_to_request(std::move(request).value(), start_session);
  if (!reply.ok()) return Failure{reply.error()};
  return std::optional<std::string>(std::move(reply).value());
}

}  // namespace zelto
