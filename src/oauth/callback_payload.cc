#include "oauth/callback_payload.h"

#include <cstddef>
#include <string>
#include <utility>

#include "json/json_builder.h"
#include "json/json_events.h"
#include "json/json_read.h"

namespace zelto {

namespace {

enum class Form { NONE, OBJECT, ARRAY };
enum class Field { PROVIDER, STATE, CREDENTIAL, EXCESS };

// Walks the record's events. Only "provider", "state" and "credential" are
// read; the walk passes over any other member's value, so that neither its
// size nor its depth costs anything but the walk itself.
//
// Its destructor is flagged because nlohmann's, though noexcept, flattens a
// nested value onto a std::vector as it frees it, and that may throw
// bad_alloc: which ends the process, as running out of memory does anyway.
// NOLINTNEXTLINE(bugprone-exception-escape)
struct PayloadHandler {
  DesktopOAuthPayload payload;
  Form form = Form::NONE;
  Field next = Field::PROVIDER;  // object form: the field the last key named
  std::size_t elements = 0;      // array form: elements begun so far
  bool has_provider = false;
  bool has_state = false;
  bool has_credential = false;
  JsonBuilder credential;  // a credential that is an array or object
  std::string failure;

  bool refuse(std::string message) {
    failure = std::move(message);
    return false;
  }

  // Why a value cannot fill `field`: not a string, or one too many.
  bool refuse_field(Field field) {
    if (field == Field::PROVIDER) return refuse("provider is not a string");
    if (field == Field::STATE) return refuse("state is not a string");
    return refuse("More than three elements");
  }

  // The field that the value now beginning at the record's level fills.
  Field take_field() {
    if (form == Form::OBJECT) return next;
    switch (elements++) {
      case 0:
        return Field::PROVIDER;
      case 1:
        return Field::STATE;
      case 2:
        return Field::CREDENTIAL;
      default:
        return Field::EXCESS;
    }
  }

  // The record's own level is the first, so the credential may open one
  // less than the limit.
  JsonWalk open_credential(JsonNest nest) {
    if (credential.open.size() + 1 >= MAX_JSON_DEPTH) {
      refuse(too_deep_message(MAX_JSON_DEPTH));
      return JsonWalk::STOP;
    }
    return credential.start(nest);
  }

  JsonWalk claim(bool& seen, Field field, const char* name) {
    if (seen) {
      refuse(std::string("Repeated member: ") + name);
      return JsonWalk::STOP;
    }
    seen = true;
    next = field;
    return JsonWalk::READ;
  }

  // The events of json/json_events.h.
  JsonWalk key(std::string& name) {
    if (credential.building()) return credential.key(name);
    if (name == "provider")
      return claim(has_provider, Field::PROVIDER, "provider");
    if (name == "state") return claim(has_state, Field::STATE, "state");
    if (name == "credential") {
      return claim(has_credential, Field::CREDENTIAL, "credential");
    }
    return JsonWalk::SKIP;
  }

  JsonWalk start(JsonNest nest) {
    if (credential.building()) return open_credential(nest);
    if (form == Form::NONE) {
      form = nest == JsonNest::OBJECT ? Form::OBJECT : Form::ARRAY;
      return JsonWalk::READ;
    }
    const Field field = take_field();
    if (field == Field::CREDENTIAL) return open_credential(nest);
    refuse_field(field);
    return JsonWalk::STOP;
  }

  bool scalar(Json& value) {
    if (credential.building()) return credential.scalar(value);
    if (form == Form::NONE) return refuse("Not an object or array");
    const Field field = take_field();
    switch (field) {
      case Field::PROVIDER:
      case Field::STATE:
        if (!value.is_string()) return refuse_field(field);
        (field == Field::PROVIDER ? payload.provider : payload.state) =
            std::move(value.get_ref<std::string&>());
        return true;
      case Field::CREDENTIAL:
        payload.credential = std::move(value);
        return true;
      case Field::EXCESS:
        break;
    }
    return refuse_field(field);
  }

  bool end() {
    if (credential.building()) {
      credential.end();
      if (!credential.building()) {
        payload.credential = std::move(credential.root);
      }
      return true;
    }
    // The record itself ends.
    if (form == Form::ARRAY) {
      return elements == 3 || refuse("Fewer than three elements");
    }
    if (!has_provider) return refuse("Missing member: provider");
    if (!has_state) return refuse("Missing member: state");
    if (!has_credential) return refuse("Missing member: credential");
    return true;
  }
};

}  // namespace

Result<DesktopOAuthPayload> decode_callback_payload(std::string_view text) {
  PayloadHandler handler;
  const Result<Done> walked = parse_json_events(text, handler, ANY_DEPTH);
  if (!walked.ok()) return Failure{walked.error()};
  return std::move(handler.payload);
}

Json payload_to_json(DesktopOAuthPayload payload) {
  Json object = Json::object();
  object["credential"] = std::move(payload.credential);
  object["provider"] = std::move(payload.provider);
  object["state"] = std::move(payload.state);
  return object;
}

}  // namespace zelto
