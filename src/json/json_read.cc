/*
 * Turns a JSON text into a Json value, or into a Failure with a message. The whole text is checked
 * first; then a walk over it calls the handler's events, which hand each piece to a builder whose
 * root is the result. An event that returns false ends the reading.
 */
#include "json/json_read.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "json/json_builder.h"

namespace zelto {

namespace {

// Builds the value from the walk's events.
struct ReadHandler {
  JsonBuilder builder{MAX_JSON_DEPTH, {}, {}, nullptr};
  // Set before an event returns false, which only start and parse_error do.
  std::string failure;

  bool start(Json empty) {
    if (builder.start(std::move(empty))) return true;
    // The limit is spelled out here, so this text has to change together with MAX_JSON_DEPTH.
    failure = "Nesting deeper than 127 levels";
    return false;
  }

  bool end() {
    builder.end();
    return true;
  }

  bool value(Json scalar) {
    builder.place(std::move(scalar));
    return true;
  }

  // The events of json/json_events.h.
  bool null() { return value(nullptr); }
  bool boolean(bool scalar) { return value(scalar); }
  bool number_integer(std::int64_t number) { return value(number); }
  bool number_unsigned(std::uint64_t number) { return value(number); }
  bool number_float(double number) { return value(number); }
  bool string(std::string& text) { return value(std::move(text)); }
  bool start_object() { return start(Json::object()); }
  bool key(std::string& name) {
    builder.key(std::move(name));
    return true;
  }
  bool end_object() { return end(); }
  bool start_array() { return start(Json::array()); }
  bool end_array() { return end(); }
  bool parse_error(std::size_t position, std::string_view message) {
    failure = invalid_json_message(position, message);
    return false;
  }
};

}  // namespace

Result<Json> read_json(std::string_view text) {
  const Result<Done> checked = check_json_text(text);
  if (!checked.ok()) return Failure{checked.error()};
  ReadHandler handler;
  if (!parse_json_events(text, handler)) {
    return Failure{std::move(handler.failure)};
  }
  // root is a member of a local, so a plain return would treat it as an lvalue and not move the
  // tree.
  return std::move(handler.builder.root);
}

}  // namespace zelto
