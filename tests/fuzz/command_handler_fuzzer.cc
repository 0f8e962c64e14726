// Fuzzes the command handler as a whole: the input is one command line,
// and the reply must be the one that the channel's rules give, built here
// from the oracle's reading of the line. The session starter is the
// target's own and opens no listener; it must be reached exactly when the
// request passes its argument checks, with the decoded arguments, and its
// outcome must come back unchanged.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "json/json_write.h"
#include "json_oracle.h"
#include "main/command_loop.h"
#include "support/json_text.h"
#include "support/read_json.h"
#include "support/reply_to_line.h"

namespace zelto::fuzz {
namespace {

struct StartCall {
  std::string provider;
  std::string state;
  FirebaseClientConfig config;
};

// What the starter answers: a URL for the provider "google", else a
// refusal that carries the state, whatever its bytes, into the reply.
Result<std::string> start_outcome(const std::string& provider,
                                  const std::string& state) {
  if (provider != "google") return Failure{"Not started: " + state};
  return std::string("http://localhost:8080/");
}

// Member `name` of `value` when `value` is an object that has it.
const Json* member(const Json* value, const char* name) {
  if (value == nullptr || !value->is_object()) return nullptr;
  const auto found = value->find(name);
  return found == value->end() ? nullptr : &*found;
}

const Json* string_member(const Json* value, const char* name) {
  const Json* found = member(value, name);
  return found != nullptr && found->is_string() ? found : nullptr;
}

// The configuration the rules decode from `value`, if any.
std::optional<FirebaseClientConfig> expected_config(const Json* value) {
  FirebaseClientConfig config;
  std::string* const fields[] = {
      &config.apiKey,        &config.authDomain,        &config.projectId,
      &config.storageBucket, &config.messagingSenderId, &config.appId};
  const char* const names[] = {
      "apiKey",        "authDomain",        "projectId",
      "storageBucket", "messagingSenderId", "appId"};
  if (value != nullptr && value->is_object()) {
    for (std::size_t i = 0; i < 6; ++i) {
      const Json* field = string_member(value, names[i]);
      if (field == nullptr) return std::nullopt;
      *fields[i] = field->get<std::string>();
    }
    return config;
  }
  if (value != nullptr && value->is_array() && value->size() == 6) {
    for (std::size_t i = 0; i < 6; ++i) {
      if (!(*value)[i].is_string()) return std::nullopt;
      *fields[i] = (*value)[i].get<std::string>();
    }
    return config;
  }
  return std::nullopt;
}

struct Expected {
  Json reply;
  std::optional<StartCall> call;
};

Expected expected_reply(const Json& request) {
  Expected expected;
  const Json* id = member(&request, "id");
  expected.reply["id"] = id != nullptr ? *id : Json(nullptr);
  const auto fail = [&](std::string_view text) {
    expected.reply["error"] = std::string(text);
    return expected;
  };
  const Json* command = string_member(&request, "command");
  if (command == nullptr || *command != "start_desktop_oauth") {
    return fail("Unknown native command");
  }
  const Json* args = member(&request, "args");
  const Json* provider = string_member(args, "provider");
  if (provider == nullptr) return fail("Missing argument: provider");
  const Json* state = string_member(args, "state");
  if (state == nullptr) return fail("Missing argument: state");
  std::optional<FirebaseClientConfig> config =
      expected_config(member(args, "firebaseConfig"));
  if (!config) return fail("Invalid Firebase configuration");
  expected.call = StartCall{provider->get<std::string>(),
                            state->get<std::string>(), std::move(*config)};
  const Result<std::string> outcome =
      start_outcome(expected.call->provider, expected.call->state);
  if (!outcome.ok()) return fail(outcome.error());
  expected.reply["result"] = outcome.value();
  return expected;
}

bool same_config(const FirebaseClientConfig& a, const FirebaseClientConfig& b) {
  return a.apiKey == b.apiKey && a.authDomain == b.authDomain &&
         a.projectId == b.projectId && a.storageBucket == b.storageBucket &&
         a.messagingSenderId == b.messagingSenderId && a.appId == b.appId;
}

}  // namespace
}  // namespace zelto::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace zelto;
  using namespace zelto::fuzz;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  // The loop hands over only UTF-8 lines without their line end.
  if (!oracle_utf8(line) || line.find('\n') != std::string_view::npos) {
    return -1;
  }

  std::vector<StartCall> calls;
  const StartSession start = [&](std::string provider, std::string state,
                                 FirebaseClientConfig config, EventSink) {
    Result<std::string> outcome = start_outcome(provider, state);
    calls.push_back({std::move(provider), std::move(state), std::move(config)});
    if (!outcome.ok()) return StartOutcome(ErrorReply{outcome.error()});
    return StartOutcome(SignInUrl{std::move(outcome).value()});
  };
  const Result<std::optional<std::string>> handled = reply_to_line(line, start);
  FUZZ_CHECK(handled.ok());
  std::optional<Json> reply;
  if (handled.value()) {
    Result<Json> read_back = read_json(*handled.value());
    FUZZ_CHECK(read_back.ok());
    reply = std::move(read_back).value();
  }

  const OracleReading reading = oracle_read(line, DEEPEST_NESTING + 1);
  if (!reading.valid || reading.depth > DEEPEST_NESTING) {
    FUZZ_CHECK(!reply.has_value());
    FUZZ_CHECK(calls.empty());
    return 0;
  }
  FUZZ_CHECK(reply.has_value());
  const Expected expected = expected_reply(reading.value);
  FUZZ_CHECK(same_value(*reply, expected.reply));
  FUZZ_CHECK(calls.size() == (expected.call ? 1u : 0u));
  if (expected.call) {
    FUZZ_CHECK(calls[0].provider == expected.call->provider);
    FUZZ_CHECK(calls[0].state == expected.call->state);
    FUZZ_CHECK(same_config(calls[0].config, expected.call->config));
  }

  // The reply as emit writes it: one line, spelled as the writer spells
  // its value, members in name order.
  const std::string& text = *handled.value();
  FUZZ_CHECK(text == to_json_text(*reply));
  FUZZ_CHECK(text.find('\n') == std::string::npos);
  std::string head = "{";
  if (reply->contains("error")) {
    head += "\"error\":";
    write_json_string((*reply)["error"].get<std::string>(), head);
    head += ",";
  }
  head += "\"id\":";
  FUZZ_CHECK(text.starts_with(head));
  return 0;
}
