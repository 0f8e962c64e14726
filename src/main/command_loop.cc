#include "main/command_loop.h"

#include <string>

#include "json/json_write.h"
#include "json/utf8.h"
#include "main/arguments.h"
#include "main/emit.h"
#include "main/line_reader.h"
#include "main/request_reader.h"
#include "oauth/sign_in.h"

namespace zelto {
namespace {

const Json& member_or_null(const Json& value, std::string_view name) {
  static const Json* const NULL_VALUE = new Json(nullptr);
  if (!value.is_object()) return *NULL_VALUE;
  const auto member = value.find(name);
  return member == value.end() ? *NULL_VALUE : *member;
}

// The URL of the started session, or the reply's error text; the outer
// failure ends the process. Consumes the request: nothing of it is held
// while the session starts.
Result<Result<std::string>> run_request(Json request,
                                        const StartSession& start_session) {
  using Reply = Result<std::string>;
  const Json& command = member_or_null(request, "command");
  if (!command.is_string() ||
      command.get_ref<const std::string&>() != "start_desktop_oauth") {
    return Reply(Failure{std::string(UNKNOWN_COMMAND)});
  }
  const Json& args = member_or_null(request, "args");
  Result<std::string> provider = string(args, "provider");
  if (!provider.ok()) return provider;
  Result<std::string> state = string(args, "state");
  if (!state.ok()) return state;
  Result<FirebaseClientConfig> config =
      decode_firebase_config(member_or_null(args, "firebaseConfig"));
  if (!config.ok()) return Reply(Failure{config.error()});
  request = nullptr;
  return start_session(std::move(provider).value(), std::move(state).value(),
                       std::move(config).value(), emit);
}

}  // namespace

Result<std::string> reply_to_request(ParsedRequest request,
                                     const StartSession& start_session) {
  const std::string id = std::move(request.id);
  Result<Result<std::string>> outcome =
      run_request(std::move(request.value), start_session);
  if (!outcome.ok()) return Failure{outcome.error()};
  // The members in the writer's order, "error" < "id" < "result", with the
  // id's text as read_request spelled it.
  const bool succeeded = outcome.value().ok();
  const std::string& text =
      succeeded ? outcome.value().value() : outcome.value().error();
  std::string reply;
  // Room for the envelope and the line end that emit_line adds, so that a
  // long reply is not copied to grow.
  reply.reserve(id.size() + text.size() + 32);
  if (succeeded) {
    reply += R"({"id":)";
    reply += id;
    reply += R"(,"result":)";
    write_json_string(text, reply);
  } else {
    reply += R"({"error":)";
    write_json_string(text, reply);
    reply += R"(,"id":)";
    reply += id;
  }
  reply.push_back('}');
  return reply;
}

Result<std::optional<std::string>> reply_to_line(
    std::string_view line, const StartSession& start_session) {
  Result<ParsedRequest> request = read_request(line);
  if (!request.ok()) return std::optional<std::string>();
  Result<std::string> reply =
      reply_to_request(std::move(request).value(), start_session);
  if (!reply.ok()) return Failure{reply.error()};
  return std::optional<std::string>(std::move(reply).value());
}

Result<Done> run_command_loop(int input_fd) {
  LineReader reader;
  reader.fd = input_fd;
  while (std::optional<std::string> line = read_line(reader)) {
    if (!is_valid_utf8(*line)) return Done{};
    Result<ParsedRequest> request = read_request(*line);
    // Nothing reads the line's bytes again: a long one goes before the
    // request runs and its reply is written.
    std::string().swap(*line);
    if (!request.ok()) continue;
    Result<std::string> reply =
        reply_to_request(std::move(request).value(), start_desktop_oauth);
    if (!reply.ok()) return Failure{reply.error()};
    emit_line(std::move(reply).value());
  }
  return Done{};
}

}  // namespace zelto
