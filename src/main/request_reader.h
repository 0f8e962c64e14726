// Reading a command line into the request that the command loop acts on.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "json/json_value.h"

namespace zelto {

// A command line as the loop acts on it.
struct ParsedRequest {
  // The request, with only what the loop reads (see read_request).
  Json value;
  // The request's "id" as the reply spells it: the text json/json_write.h
  // writes for the parsed value; "null" when there is none.
  std::string id = "null";
};

// Parses `line` by the rules of json/json_read.h (the whole line is checked
// and held to the nesting limit) but builds only what the loop reads: the
// request object's "id", spelled straight from the text without building
// it (json/json_speller.h), and its "command", its "args" with the members
// of START_DESKTOP_OAUTH_ARGUMENTS (main/command_arguments.h), and that
// configuration's six
// fields (or the first seven elements of an array), each only as far as
// they have the kind the loop accepts. Where one has another kind it is
// held as null, which the loop refuses alike; members that the loop never
// reads are not held at all. So every lookup the loop makes gives the same
// answer as on the whole value, while the line's bulk costs nothing but the
// reading. A root that is not an object is held as null. On failure the
// line gets no reply. The caller owns the result. Pure; any thread.
Result<ParsedRequest> read_request(std::string_view line);

}  // namespace zelto
