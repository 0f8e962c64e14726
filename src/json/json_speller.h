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
//
// An object's members are packed one after another in one string, with
// one offset each: a member of a short name and a short value costs its
// name, its value's text and 6 bytes (two sizes and the offset), where a
// string for its name and one for its value would cost 64; and a long
// value is written in place, not copied once it has ended.
#pragma once

#include <cstddef>
#include <cstdint>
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
    // Objects: the members read so far, one after another, each as its
    // name, its value's text, the size of that text and the size of the
    // name, the sizes written to be read from the end backwards. The
    // current member's value is written here as it comes.
    std::string members;
    // Objects: where each ended member ends in `members`. A member read
    // later ends later, so the offsets also tell the order of reading.
    // They are held in 32 bits while they fit, and all in `wide_ends`
    // from the first that does not.
    std::vector<std::uint32_t> ends;
    std::vector<std::uint64_t> wide_ends;
    std::size_t next_tidy = 0;   // objects: members at the next tidying
    std::size_t name_size = 0;   // objects: the current member's name
    std::size_t text_start = 0;  // objects: where its value begins
  };

  // The whole value's text; complete once done() is true.
  std::string text;
  // The largest offset held in 32 bits; lower only in tests, to reach the
  // wide offsets without a 4 GiB value.
  std::uint64_t narrow_limit = UINT32_MAX;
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
  void end_object();
};

}  // namespace zelto
