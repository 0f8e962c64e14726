// Decoding the body that the sign-in page posts to "/callback".
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "json/json_value.h"

namespace zelto {

// What the sign-in page posts: provider, state and the credential that the
// identity provider returned (any JSON value, null included; never
// interpreted, only passed on).
struct DesktopOAuthPayload {
  std::string provider;
  std::string state;
  Json credential;
};

// Decodes `text` as a payload.
//
// Exactly one JSON text under the reading rules of json/json_read.h, with
// white space allowed around it. A text that is not valid UTF-8 is refused
// like any other: outside strings the rules admit only ASCII, and every
// string, a skipped member's or a member name included, is read and held to
// UTF-8, so a text that decodes is valid UTF-8 as a whole. Object form:
// "provider" and "state" must be strings and "credential" any value, each
// exactly once (a second occurrence refuses the text even with the same value),
// names matched exactly after their escapes are decoded, in any order; every
// other member is skipped whatever its value, which must still be well-formed
// JSON, and is neither built nor held to the nesting limit. Array form: exactly
// three elements, provider (string), state (string), credential. Anything else
// refuses the text. The record's own object or array and the credential
// inside it nest at most MAX_JSON_DEPTH levels, the record counting as one.
// On success the caller owns the record. Pure; any thread.
Result<DesktopOAuthPayload> decode_callback_payload(std::string_view text);

// The payload as the object {"credential":…,"provider":…,"state":…};
// consumes the record.
Json payload_to_json(DesktopOAuthPayload payload);

}  // namespace zelto
