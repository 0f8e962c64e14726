#include "main/request_reader.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "json/json_builder.h"
#include "json/json_read.h"
#include "json/json_speller.h"
#include "oauth/firebase_client_config.h"

namespace zelto {
namespace {

// What a value is read for, by where it stands.
enum class Part {
  REQUEST,  // the root: an object, else null
  ID,       // "id": spelled whole, not built
  TEXT,     // "command", "provider", "state", a configuration field: a
            // string, else null
  ARGS,     // "args": an object, else null
  CONFIG,   // "firebaseConfig": an object or an array, else null
  NONE,     // read by nobody: not held
};

// How many elements of a configuration array are held: one more than its
// six fields tells that there are too many.
constexpr std::size_t CONFIG_ELEMENTS_HELD = FIREBASE_CONFIG_FIELDS.size() + 1;

// An open array or object that is being built.
struct Level {
  Part part = Part::NONE;
  bool is_array = false;
  std::size_t elements = 0;  // arrays: elements begun so far
};

struct RequestHandler {
  JsonBuilder builder{MAX_JSON_DEPTH, {}, {}, nullptr};
  std::vector<Level> levels;  // parallel to builder.open
  Part next = Part::NONE;     // objects: what the last key's value is for
  std::size_t skipped = 0;    // open levels of a value not held
  // The "id" being read, and the text of the last one read; a repeated
  // "id" replaces the one before, as in the request's map.
  JsonSpeller id;
  std::string id_text = "null";
  std::string failure;

  bool in_id() const { return id.depth() > 0; }

  // What the value now beginning is for.
  Part take_part() {
    if (levels.empty()) return Part::REQUEST;
    Level& level = levels.back();
    if (!level.is_array) return next;
    return level.elements++ < CONFIG_ELEMENTS_HELD ? Part::TEXT : Part::NONE;
  }

  // After each event that may end an "id": keeps its text once it is
  // whole and leaves a fresh speller for the next "id", if any.
  void take_id_if_done() {
    if (id.done()) {
      id_text = std::move(id.text);
      id = JsonSpeller{};
    }
  }

  bool scalar(Json value) {
    if (skipped > 0) return true;
    if (in_id()) {
      id.scalar(value);
      return true;
    }
    switch (take_part()) {
      case Part::ID:
        id.scalar(value);
        take_id_if_done();
        return true;
      case Part::TEXT:
        builder.place(value.is_string() ? std::move(value) : Json(nullptr));
        return true;
      case Part::REQUEST:
      case Part::ARGS:
      case Part::CONFIG:
        builder.place(nullptr);
        return true;
      case Part::NONE:
        return true;
    }
    return true;
  }

  bool start(bool is_array) {
    if (builder.open.size() + id.depth() + skipped >= MAX_JSON_DEPTH) {
      failure = "Nesting deeper than 127 levels";
      return false;
    }
    if (skipped > 0) {
      ++skipped;
      return true;
    }
    const Part part = in_id() ? Part::ID : take_part();
    if (part == Part::ID) {
      if (is_array) {
        id.start_array();
      } else {
        id.start_object();
      }
      return true;
    }
    const bool held =
        part == Part::CONFIG ||
        ((part == Part::REQUEST || part == Part::ARGS) && !is_array);
    if (!held) {
      // Of a kind that the loop refuses, or read by nobody.
      if (part != Part::NONE) builder.place(nullptr);
      skipped = 1;
      return true;
    }
    (void)builder.start(is_array ? Json::array() : Json::object());
    levels.push_back({part, is_array, 0});
    return true;
  }

  bool end(bool is_array) {
    if (skipped > 0) {
      --skipped;
      return true;
    }
    if (in_id()) {
      if (is_array) {
        id.end_array();
      } else {
        id.end_object();
      }
      take_id_if_done();
      return true;
    }
    builder.end();
    levels.pop_back();
    return true;
  }

  // The events of json/json_events.h.
  bool null() { return scalar(nullptr); }
  bool boolean(bool value) { return scalar(value); }
  bool number_integer(std::int64_t value) { return scalar(value); }
  bool number_unsigned(std::uint64_t value) { return scalar(value); }
  bool number_float(double value) { return scalar(value); }
  bool string(std::string& text) {
    if (skipped > 0) return true;
    return scalar(std::move(text));
  }
  bool start_object() { return start(false); }
  bool start_array() { return start(true); }
  bool end_object() { return end(false); }
  bool end_array() { return end(true); }
  bool key(std::string& name) {
    if (skipped > 0) return true;
    if (in_id()) {
      id.key(name);
      return true;
    }
    next = part_of_member(levels.back().part, name);
    // A repeated name reaches the same entry, so the last value stays.
    if (next != Part::NONE && next != Part::ID) builder.key(std::move(name));
    return true;
  }
  bool parse_error(std::size_t position, std::string_view message) {
    failure = invalid_json_message(position, message);
    return false;
  }

  static Part part_of_member(Part object, std::string_view name) {
    switch (object) {
      case Part::REQUEST:
        if (name == "id") return Part::ID;
        if (name == "command") return Part::TEXT;
        if (name == "args") return Part::ARGS;
        return Part::NONE;
      case Part::ARGS:
        if (name == "provider" || name == "state") return Part::TEXT;
        if (name == "firebaseConfig") return Part::CONFIG;
        return Part::NONE;
      case Part::CONFIG:
        for (const auto& field : FIREBASE_CONFIG_FIELDS) {
          if (name == field.name) return Part::TEXT;
        }
        return Part::NONE;
      case Part::ID:
      case Part::TEXT:
      case Part::NONE:
        break;
    }
    return Part::NONE;
  }
};

}  // namespace

Result<ParsedRequest> read_request(std::string_view line) {
  const Result<Done> checked = check_json_text(line);
  if (!checked.ok()) return Failure{checked.error()};
  RequestHandler handler;
  if (!parse_json_events(line, handler)) {
    return Failure{std::move(handler.failure)};
  }
  return ParsedRequest{.value = std::move(handler.builder.root),
                       .id = std::move(handler.id_text)};
}

}  // namespace zelto
