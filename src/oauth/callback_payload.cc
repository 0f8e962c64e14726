#include "oauth/callback_payload.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "json/json_builder.h"
#include "json/json_read.h"

namespace zelto {

namespace {

// The record's own object or array is the first level.
constexpr std::size_t MAX_CREDENTIAL_DEPTH = MAX_JSON_DEPTH - 1;

enum class Form { NONE, OBJECT, ARRAY };
enum class Field { PROVIDER, STATE, CREDENTIAL, OTHER, EXCESS };

// Walks the record's events. Only "provider", "state" and "credential" are
// built; any other member's value is passed over counting only its
// nesting, so that neither its size nor its depth costs anything but the
// walk itself (which keeps its nesting on a stack of bits and does not
// recurse).
struct PayloadHandler {
  DesktopOAuthPayload payload;
  Form form = Form::NONE;
  Field next = Field::OTHER;  // object form: the field the last key named
  std::size_t elements = 0;   // array form: elements begun so far
  bool has_provider = false;
  bool has_state = false;
  bool has_credential = false;
  std::size_t skipping = 0;  // open levels of a skipped value
  JsonBuilder credential{MAX_CREDENTIAL_DEPTH, {}, {}, nullptr};
  std::string failure;

  bool refuse(std::string message) {
    failure = std::move(message);
    return false;
  }

  static std::string not_a_string(Field field) {
    return field == Field::PROVIDER ? "provider is not a string"
                                    : "state is not a string";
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

  bool scalar(Json value) {
    if (skipping > 0) return true;
    if (credential.building()) {
      credential.place(std::move(value));
      return true;
    }
    if (form == Form::NONE) return refuse("Not an object or array");
    const Field field = take_field();
    switch (field) {
      case Field::PROVIDER:
      case Field::STATE:
        if (!value.is_string()) return refuse(not_a_string(field));
        (field == Field::PROVIDER ? payload.provider : payload.state) =
            std::move(value.get_ref<std::string&>());
        return true;
      case Field::CREDENTIAL:
        payload.credential = std::move(value);
        return true;
      case Field::OTHER:
        return true;
      case Field::EXCESS:
        break;
    }
    return refuse("More than three elements");
  }

  bool start(Json empty) {
    if (skipping > 0) {
      ++skipping;
      return true;
    }
    if (credential.building()) {
      return credential.start(std::move(empty)) ||
             refuse("Nesting deeper than 127 levels");
    }
    if (form == Form::NONE) {
      form = empty.is_object() ? Form::OBJECT : Form::ARRAY;
      return true;
    }
    const Field field = take_field();
    switch (field) {
      case Field::PROVIDER:
      case Field::STATE:
        return refuse(not_a_string(field));
      case Field::CREDENTIAL:
        return credential.start(std::move(empty)) ||
               refuse("Nesting deeper than 127 levels");
      case Field::OTHER:
        skipping = 1;
        return true;
      case Field::EXCESS:
        break;
    }
    return refuse("More than three elements");
  }

  bool end() {
    if (skipping > 0) {
      --skipping;
      return true;
    }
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

  bool claim(bool& seen, Field field, const char* name) {
    if (seen) return refuse(std::string("Repeated member: ") + name);
    seen = true;
    next = field;
    return true;
  }

  // The events of json/json_events.h.
  bool null() { return scalar(nullptr); }
  bool boolean(bool value) { return scalar(value); }
  bool number_integer(std::int64_t value) { return scalar(value); }
  bool number_unsigned(std::uint64_t value) { return scalar(value); }
  bool number_float(double value) { return scalar(value); }
  bool string(std::string& value) {
    if (skipping > 0) return true;  // nothing of a skipped value is kept
    return scalar(std::move(value));
  }
  bool start_object() { return start(Json::object()); }
  bool start_array() { return start(Json::array()); }
  bool end_object() { return end(); }
  bool end_array() { return end(); }
  bool key(std::string& name) {
    if (skipping > 0) return true;
    if (credential.building()) {
      credential.key(std::move(name));
      return true;
    }
    if (name == "provider") {
      return claim(has_provider, Field::PROVIDER, "provider");
    }
    if (name == "state") {
      return claim(has_state, Field::STATE, "state");
    }
    if (name == "credential") {
      return claim(has_credential, Field::CREDENTIAL, "credential");
    }
    next = Field::OTHER;
    return true;
  }
  bool parse_error(std::size_t position, std::string_view message) {
    return refuse(invalid_json_message(position, message));
  }
};

}  // namespace

Result<DesktopOAuthPayload> decode_callback_payload(std::string_view text) {
  const Result<Done> checked = check_json_text(text);
  if (!checked.ok()) return Failure{checked.error()};
  PayloadHandler handler;
  if (!parse_json_events(text, handler)) {
    return Failure{std::move(handler.failure)};
  }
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
