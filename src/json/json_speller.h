// Spelling a value as json/json_write.h spells it, straight from the events
// of json/json_events.h, without building the value.
//
// A value built from a text and then written costs its nodes (16 bytes
// each with nlohmann::json, and more in maps) on top of its text: for a
// dense array such as [1,1,1,...] that is eight times the text. The speller
// holds only text: arrays, numbers, strings and literals are written as
// they come; an object's members are kept as written text until the object
// ends, then put in ascending byte order of their names with only the last
// of a repeated name, as the value's map would hold them. Repeats are also
// dropped as the members grow, so that a repeated name costs what the map
// would hold for it, not one member each time.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "json/json_value.h"

namespace zelto {

// Owned by one walk; its calls follow the order of the events of one value
// (the walk checks the grammar, the speller trusts it).
struct JsonSpeller {
  // One member of an open object: its name and its value as written.
  struct Member {
    std::string name;
    std::string text;
    std::size_t read = 0;  // how many members of its object came before
  };
  // An open array or object.
  struct Level {
    bool is_object = false;
    bool empty = true;            // arrays: no element written yet
    std::vector<Member> members;  // objects: those ended so far
    std::size_t read = 0;         // objects: members read so far
    std::size_t next_tidy = 0;    // objects: members at the next tidying
    std::string name;             // objects: the member being read
    std::string text;             // objects: its value, as written so far
  };

  // The whole value's text; complete once done() is true.
  std::string text;
  std::vector<Level> open;  // innermost last
  // Indices into `open` of the open objects, innermost last: the innermost
  // one's current member is where text is written.
  std::vector<std::size_t> objects;
  bool ended = false;

  bool done() const { return ended; }
  std::size_t depth() const { return open.size(); }

  // A number, string, literal: written as json/json_write.h writes it.
  void scalar(const Json& value);
  void start_array();
  void end_array();
  void start_object();
  void key(std::string name);
  void end_object();

  // Where the next bytes go: the current member of the innermost object,
  // or the whole text.
  std::string& sink() {
    return objects.empty() ? text : open[objects.back()].text;
  }
  // Before a value: the separator an array needs.
  void begin_value();
  // After a value: an object takes its member.
  void end_value();
};

}  // namespace zelto
