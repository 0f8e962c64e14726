// Pieces shared by the program's JSON readers: the value builder behind
// the events of json/json_events.h and the checks of a text before it is
// walked.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "json/json_events.h"
#include "json/json_value.h"

namespace zelto {

// Builds one value from the walk's events on an explicit stack of the open
// arrays and objects, refusing the level past `max_depth` before anything
// of it is made; the walk itself does not recurse. Owned by one parse.
struct JsonBuilder {
  std::size_t max_depth = 0;
  Json root;
  std::vector<Json*> open;  // open arrays and objects, innermost last
  Json* member = nullptr;   // the member of open.back() named by the last key

  bool building() const { return !open.empty(); }

  // Stores `value` where the next value goes and returns where it went.
  Json* place(Json value) {
    if (open.empty()) {
      root = std::move(value);
      return &root;
    }
    Json& parent = *open.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    // A repeated name reaches the same map entry: the last value stays.
    *member = std::move(value);
    return member;
  }

  // Opens an array or object; false past `max_depth`.
  bool start(Json empty) {
    if (open.size() >= max_depth) return false;
    open.push_back(place(std::move(empty)));
    return true;
  }

  void key(std::string name) { member = &(*open.back())[std::move(name)]; }

  void end() { open.pop_back(); }
};

// Refuses a leading byte order mark, which some readers skip silently, and
// a NUL byte, which C-string readers take for the end of the input (so
// "{}\0x" would pass). A NUL byte is never part of a JSON text: not white
// space outside strings, a raw control character inside. The walk refuses
// both too; this check names them.
inline Result<Done> check_json_text(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    return Failure{"Byte order mark before the value"};
  }
  if (text.find('\0') != std::string_view::npos) {
    return Failure{"NUL byte in the text"};
  }
  return Done{};
}

// The failure text of a walk that stopped at an error: "Invalid JSON: ",
// what is wrong, and the byte where the token in question begins.
inline std::string invalid_json_message(std::size_t position,
                                        std::string_view message) {
  return "Invalid JSON: " + std::string(message) + " at byte " +
         std::to_string(position);
}

}  // namespace zelto
