// Walking a JSON text and reporting what it holds, in order, to a handler:
// the grammatical half of the program's JSON readers (the rules are in
// json/json_read.h; the tokens come from json/json_tokens.h).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "json/json_tokens.h"
#include "json/json_value.h"

namespace zelto {

// Which kind of value opens.
enum class JsonNest { ARRAY, OBJECT };

// A handler's answer where a value begins: report what it holds, pass over
// it, or stop the walk.
enum class JsonWalk { READ, SKIP, STOP };

// A handler is a record with these members:
//
//   JsonWalk key(std::string& name)  an object's member name; SKIP passes
//                                    over the member's value
//   JsonWalk start(JsonNest nest)    an array or object opens; SKIP passes
//                                    over it, its end included
//   bool scalar(Json& value)         null, a boolean, a number or a string
//   bool end()                       the innermost open one closes
//
// The handler may take the name and the value; the text of a string token
// is moved into them, never copied. STOP or false stops the walk; a handler
// that may stop it says why in a member `std::string failure`, which the
// walk's failure then carries. Events come in the order of the text, a
// value's own before anything after it is read, and the walk stops at the
// first error, so a handler sees the events of every value up to it. A
// value passed over is read all the same: it must be well-formed, and its
// nesting counts towards the walk's limit.

// No limit on the nesting of a walk.
inline constexpr std::size_t ANY_DEPTH = SIZE_MAX;

// The failure text for a value that opens a level past `max_depth`.
inline std::string too_deep_message(std::size_t max_depth) {
  return "Nesting deeper than " + std::to_string(max_depth) + " levels";
}

namespace json_events_detail {

// A decoded text that grew past this is let go once it is passed over, so
// that one long string does not stay held for the rest of the walk.
inline constexpr std::size_t KEPT_STRING_CAPACITY = std::size_t{64} * 1024;

inline constexpr std::size_t NOT_SKIPPING = SIZE_MAX;

// One walk of one text.
struct Walk {
  JsonLexer lexer;
  std::size_t max_depth = ANY_DEPTH;
  std::vector<bool> open;  // the open arrays and objects; true: an object
  // The depth (open.size()) at which the value being passed over began;
  // nothing is reported until a value ends there again.
  std::size_t skipping_at = NOT_SKIPPING;
  std::string failure;
};

// What a step of the walk leaves.
enum class Step {
  NEXT_VALUE,   // a value begins at the current token
  VALUE_ENDED,  // a value has ended
  DONE,         // the text has ended after its value
  FAILED,       // Walk::failure says why
};

inline bool skipping(const Walk& walk) {
  return walk.skipping_at != NOT_SKIPPING;
}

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

// "Invalid JSON: ", what is wrong, and the byte where the token in
// question begins.
inline Step fail(Walk& walk, std::string_view message) {
  walk.failure = "Invalid JSON: " + std::string(message) + " at byte " +
                 std::to_string(walk.lexer.token_start);
  return Step::FAILED;
}

inline Step fail_on_token(Walk& walk, JsonToken token,
                          std::string_view message) {
  return fail(walk, token == JsonToken::INVALID
                        ? std::string_view(walk.lexer.error)
                        : message);
}

template <typename Handler>
Step stopped(Walk& walk, Handler& handler) {
  if constexpr (requires { handler.failure; }) {
    walk.failure = std::move(handler.failure);
  } else {
    walk.failure = "Stopped by the handler";
  }
  return Step::FAILED;
}

// Follows a handler's answer where a value begins at the current depth.
template <typename Handler>
bool follow(Walk& walk, Handler& handler, JsonWalk answer) {
  if (answer == JsonWalk::STOP) {
    stopped(walk, handler);
    return false;
  }
  if (answer == JsonWalk::SKIP) walk.skipping_at = walk.open.size();
  return true;
}

// A value has ended at the current depth: one passed over there is done.
inline void value_ended(Walk& walk) {
  if (walk.skipping_at == walk.open.size()) walk.skipping_at = NOT_SKIPPING;
}

// The member name that must come at `token`, its ":" and the next token.
template <typename Handler>
bool read_member_name(Walk& walk, Handler& handler, JsonToken& token) {
  if (token != JsonToken::STRING) {
    fail_on_token(walk, token, "expected a member name");
    return false;
  }
  if (skipping(walk)) {
    if (walk.lexer.string.capacity() > KEPT_STRING_CAPACITY) {
      walk.lexer.string = std::string();
    }
  } else {
    const JsonWalk answer = handler.key(walk.lexer.string);
    // The handler may have taken the name; the lexer starts afresh.
    walk.lexer.string = std::string();
    if (!follow(walk, handler, answer)) return false;
  }
  if (next_json_token(walk.lexer) != JsonToken::NAME_SEPARATOR) {
    fail(walk, "expected ':' after a member name");
    return false;
  }
  token = next_json_token(walk.lexer);
  return true;
}

// The innermost open array or object closes.
template <typename Handler>
Step close(Walk& walk, Handler& handler) {
  walk.open.pop_back();
  if (!skipping(walk) && !handler.end()) return stopped(walk, handler);
  value_ended(walk);
  return Step::VALUE_ENDED;
}

template <typename Handler>
Step report(Walk& walk, Handler& handler, Json value) {
  if (!skipping(walk) && !handler.scalar(value)) {
    return stopped(walk, handler);
  }
  value_ended(walk);
  return Step::VALUE_ENDED;
}

// A value begins at `token`: a scalar is reported whole, an array or
// object is opened and `token` left at its first value.
template <typename Handler>
Step begin_value(Walk& walk, Handler& handler, JsonToken& token) {
  JsonLexer& lexer = walk.lexer;
  switch (token) {
    case JsonToken::BEGIN_OBJECT:
    case JsonToken::BEGIN_ARRAY: {
      if (walk.open.size() >= walk.max_depth) {
        walk.failure = too_deep_message(walk.max_depth);
        return Step::FAILED;
      }
      const bool is_object = token == JsonToken::BEGIN_OBJECT;
      if (!skipping(walk) &&
          !follow(
              walk, handler,
              handler.start(is_object ? JsonNest::OBJECT : JsonNest::ARRAY))) {
        return Step::FAILED;
      }
      walk.open.push_back(is_object);
      token = next_json_token(lexer);
      if (token == (is_object ? JsonToken::END_OBJECT : JsonToken::END_ARRAY)) {
        return close(walk, handler);
      }
      if (is_object && !read_member_name(walk, handler, token)) {
        return Step::FAILED;
      }
      return Step::NEXT_VALUE;
    }
    case JsonToken::STRING:
      if (skipping(walk)) {
        if (lexer.string.capacity() > KEPT_STRING_CAPACITY) {
          lexer.string = std::string();
        }
        value_ended(walk);
        return Step::VALUE_ENDED;
      }
      return report(walk, handler, Json(std::exchange(lexer.string, {})));
    case JsonToken::TRUE_LITERAL:
      return report(walk, handler, Json(true));
    case JsonToken::FALSE_LITERAL:
      return report(walk, handler, Json(false));
    case JsonToken::NULL_LITERAL:
      return report(walk, handler, Json(nullptr));
    case JsonToken::UNSIGNED:
      return report(walk, handler, Json(lexer.unsigned_value));
    case JsonToken::INTEGER:
      return report(walk, handler, Json(lexer.integer_value));
    case JsonToken::FLOAT:
      if (!std::isfinite(lexer.float_value)) {
        return fail(walk, "number beyond the range of a double");
      }
      return report(walk, handler, Json(lexer.float_value));
    case JsonToken::END_OF_TEXT:
      return fail(walk, "expected a value, found the end");
    default:
      return fail_on_token(walk, token, "expected a value");
  }
}

// A value has ended: closes what it ends, up to where another begins (then
// at `token`) or the text ends.
template <typename Handler>
Step end_values(Walk& walk, Handler& handler, JsonToken& token) {
  for (;;) {
    token = next_json_token(walk.lexer);
    if (walk.open.empty()) {
      if (token == JsonToken::END_OF_TEXT) return Step::DONE;
      return fail_on_token(walk, token, "text after the value");
    }
    const bool in_object = walk.open.back();
    if (token == JsonToken::VALUE_SEPARATOR) {
      token = next_json_token(walk.lexer);
      if (in_object && !read_member_name(walk, handler, token)) {
        return Step::FAILED;
      }
      return Step::NEXT_VALUE;
    }
    if (token != (in_object ? JsonToken::END_OBJECT : JsonToken::END_ARRAY)) {
      return fail_on_token(
          walk, token,
          in_object ? "expected ',' or '}'" : "expected ',' or ']'");
    }
    if (close(walk, handler) == Step::FAILED) return Step::FAILED;
  }
}

}  // namespace json_events_detail

// Walks `text` by the rules of json/json_read.h: exactly one value, white
// space only around it, arrays and objects nested at most `max_depth`
// levels (ANY_DEPTH: no limit), the outermost counting as one. Nesting is
// kept on a stack of one bit per level, without recursion. Done when the
// whole text was walked and no handler call stopped it; on failure the
// message says why (a handler's own `failure` when it stopped the walk).
// Pure apart from the handler; any thread.
template <typename Handler>
Result<Done> parse_json_events(std::string_view text, Handler& handler,
                               std::size_t max_depth) {
  namespace detail = json_events_detail;
  Result<Done> checked = detail::check_json_text(text);
  if (!checked.ok()) return checked;
  detail::Walk walk;
  walk.lexer.text = text;
  walk.max_depth = max_depth;
  JsonToken token = next_json_token(walk.lexer);
  for (;;) {
    detail::Step step = detail::begin_value(walk, handler, token);
    if (step == detail::Step::VALUE_ENDED) {
      step = detail::end_values(walk, handler, token);
    }
    if (step == detail::Step::DONE) return Done{};
    if (step == detail::Step::FAILED) return Failure{std::move(walk.failure)};
  }
}

}  // namespace zelto
