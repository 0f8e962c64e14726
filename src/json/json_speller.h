// Spelling a value as json/json_write.h spells it, straight from the events
// of json/json_events.h, without building the value.
//
// A value built from a text and then written costs its nodes (16 bytes
// each with nlohmann::json, and more in maps) on top of its text: for a
// dense array such as [1,1,1,...] that is eight times the text. The speller
// holds only text: arrays, numbers, strings and literals are written as
// they come; an object's members are kept as written text until the object
// ends, then put in ascending byte order of their names with only the last
// of a repeated name, as the value's map would hold them.
//
// An object's members are packed one after another in one string, each as
// its name, the byte 0xFF, its value's text and 0xFF again. Neither a name
// nor a text can hold 0xFF: both are UTF-8, which never does. So a member
// of a short name and a short value costs its name, its text and 2 bytes,
// where a string for its name and one for its value would cost 64; a
// member is found from where it starts, read forwards; and a long value is
// written in place, not copied once it has ended. Only when the members
// are put in order does each get a record: its start, one std::size_t.
//
// The members are also tidied as they grow (put in order, rid of repeats
// and packed again), so that a name repeated a million times holds one
// member, not a million, as the map would. The rule: an object is tidied
// whenever its members have doubled in number since it was last tidied,
// and not before it has 64.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_events.h"
#include "json/json_value.h"

namespace zelto {

// A handler of json/json_events.h that never stops or skips. Owned by one
// walk; its calls follow the events of one value (the walk checks the
// grammar, the speller trusts it).
struct JsonSpeller {
  // An open array or object.
  struct Level {
    bool is_object = false;
    bool empty = true;  // arrays: no element written yet
    // Objects: the members read so far, packed as the header says; the
    // current member's value is written here as it comes.
    std::string members;
    std::size_t count = 0;      // objects: members that have ended
    std::size_t next_tidy = 0;  // objects: the count at the next tidying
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

  // The events of json/json_events.h; a scalar is written as
  // json/json_write.h writes it.
  JsonWalk key(std::string_view name);
  JsonWalk start(JsonNest nest);
  bool scalar(const Json& value);
  bool end();

  // Where the next bytes go: the current member of the innermost object,
  // or the whole text.
  std::string& sink() {
    return objects.empty() ? text : open[objects.back()].members;
  }
  // Before a value: the separator an array needs.
  void begin_value();
  // After a value: an object takes its member.
  void end_value();
};

}  // namespace zelto
