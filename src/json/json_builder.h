// Building a value from the events of json/json_events.h: the handler
// behind read_json, and the part of the other readers that builds what
// they keep.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "json/json_events.h"
#include "json/json_value.h"

namespace zelto {

// Builds one value on an explicit stack of the open arrays and objects, so
// that nothing recurses; the walk holds the nesting to its limit. A handler
// of json/json_events.h that never stops the walk. Owned by one parse.
struct JsonBuilder {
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

  JsonWalk key(std::string& name) {
    member = &(*open.back())[std::move(name)];
    return JsonWalk::READ;
  }

  JsonWalk start(JsonNest nest) {
    open.push_back(
        place(nest == JsonNest::OBJECT ? Json::object() : Json::array()));
    return JsonWalk::READ;
  }

  bool scalar(Json& value) {
    place(std::move(value));
    return true;
  }

  bool end() {
    open.pop_back();
    return true;
  }
};

}  // namespace zelto
