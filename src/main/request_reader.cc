#include "main/request_reader.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "json/json_builder.h"
#include "json/json_events.h"
#include "json/json_read.h"
#include "json/json_speller.h"
#include "main/command_arguments.h"
#include "oauth/firebase_client_config.h"

namespace zelto {
namespace {

// What a value is read for, by where it stands.
enum class Part {
  REQUEST,  // the root: an object, else null
  ID,       // "id": spelled whole, not built
  TEXT,     // "command", a text argument, a configuration field: a string,
            // else null
  ARGS,     // "args": an object, else null
  CONFIG,   // the configuration argument: an object or an array, else null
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
  JsonBuilder builder;
  std::vector<Level> levels;  // parallel to builder.open
  Part next = Part::NONE;     // objects: what the last key's value is for
  // The "id" being read, and the text of the last one read; a repeated
  // "id" replaces the one before, as in the request's map.
  JsonSpeller id;
  std::string id_text = "null";

  bool in_id() const { return id.depth() > 0; }

  // What the value now beginning is for.
  Part take_part() {
    if (in_id()) return Part::ID;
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

  // The events of json/json_events.h.
  JsonWalk key(std::string& name) {
    if (in_id()) return id.key(name);
    next = part_of_member(levels.back().part, name);
    if (next == Part::NONE) return JsonWalk::SKIP;
    // A repeated name reaches the same entry, so the last value stays.
    if (next != Part::ID) builder.key(name);
    return JsonWalk::READ;
  }

  JsonWalk start(JsonNest nest) {
    const Part part = take_part();
    if (part == Part::ID) return id.start(nest);
    const bool held = part == Part::CONFIG ||
                      ((part == Part::REQUEST || part == Part::ARGS) &&
                       nest == JsonNest::OBJECT);
    if (!held) {
      // Of a kind that the loop refuses, or read by nobody.
      if (part != Part::NONE) builder.place(nullptr);
      return JsonWalk::SKIP;
    }
    levels.push_back({part, nest == JsonNest::ARRAY, 0});
    return builder.start(nest);
  }

  bool scalar(Json& value) {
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

  bool end() {
    if (in_id()) {
      id.end();
      take_id_if_done();
      return true;
    }
    levels.pop_back();
    return builder.end();
  }

  static Part part_of_member(Part object, std::string_view name) {
    switch (object) {
      case Part::REQUEST:
        if (name == "id") return Part::ID;
        if (name == "command") return Part::TEXT;
        if (name == "args") return Part::ARGS;
        return Part::NONE;
      case Part::ARGS:
        for (const CommandArgument& argument : START_DESKTOP_OAUTH_ARGUMENTS) {
          if (name == argument.name) {
            return argument.kind == ArgumentKind::CONFIG ? Part::CONFIG
                                                         : Part::TEXT;
          }
        }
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
  RequestHandler handler;
  const Result<Done> walked = parse_json_events(line, handler, MAX_JSON_DEPTH);
  if (!walked.ok()) return Failure{walked.error()};
  return ParsedRequest{.value = std::move(handler.builder.root),
                       .id = std::move(handler.id_text)};
}

}  // namespace zelto
