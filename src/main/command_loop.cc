#include "main/command_loop.h"

#include <optional>
#include <string>
#include <variant>

#include "json/json_write.h"
#include "json/utf8.h"
#include "main/arguments.h"
#include "main/command_arguments.h"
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

// What the request comes to: the started session's URL, the reply's
// error text, or the starter's end of the process. Consumes the request:
// nothing of it is held while the session starts.
StartOutcome run_request(Json request, const StartSession& start_session) {
  const Json& command = member_or_null(request, "command");
  if (!command.is_string() ||
      command.get_ref<const std::string&>() != "start_desktop_oauth") {
    return ErrorReply{std::string(UNKNOWN_COMMAND)};
  }
  const Json& args = member_or_null(request, "args");
  Result<std::string> provider = string(args, start_argument("provider"));
  if (!provider.ok()) return ErrorReply{provider.error()};
  Result<std::string> state = string(args, start_argument("state"));
  if (!state.ok()) return ErrorReply{state.error()};
  Result<FirebaseClientConfig> config = decode_firebase_config(
      member_or_null(args, start_argument("firebaseConfig")));
  if (!config.ok()) return ErrorReply{config.error()};
  request = nullptr;
  return start_session(std::move(provider).value(), std::move(state).value(),
                       std::move(config).value(), emit);
}

}  // namespace

Result<std::string> reply_to_request(ParsedRequest request,
                                     const StartSession& start_session) {
  const std::string id = std::move(request.id);
  StartOutcome outcome = run_request(std::move(request.value), start_session);
  if (auto* stop = std::get_if<StopProcess>(&outcome.outcome)) {
    return Failure{std::move(stop->reason)};
  }
  // The members in the writer's order, "error" < "id" < "result", with the
  // id's text as read_request spelled it.
  const auto* url = std::get_if<SignInUrl>(&outcome.outcome);
  const std::string& text =
      url ? url->url : std::get<ErrorReply>(outcome.outcome).message;
  std::string reply;
  // Room for the envelope and the line end that emit_line adds, so that a
  // long reply is not copied to grow.
  reply.reserve(id.size() + text.size() + 32);
  if (url) {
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

Result<Done> run_command_loop(int input_fd, const StartSession& start_session) {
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
        reply_to_request(std::move(request).value(), start_session);
    if (!reply.ok()) return Failure{reply.error()};
    emit_line(std::move(reply).value());
  }
  return Done{};
}

}  // namespace zelto
