// Walking a JSON text and reporting what it holds, in order, to a handler:
// the grammatical half of the program's JSON readers (the rules are in
// json/json_read.h; the tokens come from json/json_tokens.h).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_tokens.h"

namespace zelto {

// A handler is a record with these members, each returning false to stop
// the walk (parse_json_events then returns false):
//
//   null()  boolean(bool)  number_unsigned(std::uint64_t)
//   number_integer(std::int64_t)  number_float(double)
//   string(std::string&)  key(std::string&)   (the handler may take the text)
//   start_object()  end_object()  start_array()  end_array()
//   parse_error(std::size_t position, std::string_view message)
//
// Events come in the order of the text, a value's own before anything
// after it is read; the walk stops at the first error, so a handler sees
// the events of every value up to it.

namespace json_events_detail {

// A decoded text that grew past this is let go once the handler is done
// with it, so that one long string does not stay held for the rest of the
// walk.
inline constexpr std::size_t KEPT_STRING_CAPACITY = std::size_t{64} * 1024;

inline void release_large_string(JsonLexer& lexer) {
  // A handler may have moved the string away; a moved-from string is valid,
  // and its capacity is what is asked here.
  // NOLINTNEXTLINE(clang-analyzer-cplusplus.Move)
  if (lexer.string.capacity() > KEPT_STRING_CAPACITY) {
    std::string().swap(lexer.string);
  }
}

template <typename Handler>
bool fail(Handler& handler, const JsonLexer& lexer, std::string_view message) {
  return handler.parse_error(lexer.token_start, message);
}

// The member name that must come next, its ":" and the next token.
template <typename Handler>
bool read_member_name(Handler& handler, JsonLexer& lexer, JsonToken& token) {
  if (token != JsonToken::STRING) {
    return fail(handler, lexer,
                token == JsonToken::INVALID ? std::string_view(lexer.error)
                                            : "expected a member name");
  }
  const bool go_on = handler.key(lexer.string);
  release_large_string(lexer);
  if (!go_on) return false;
  if (next_json_token(lexer) != JsonToken::NAME_SEPARATOR) {
    return fail(handler, lexer, "expected ':' after a member name");
  }
  token = next_json_token(lexer);
  return true;
}

}  // namespace json_events_detail

// Walks `text`: exactly one value, white space only around it. Nesting is
// kept on a stack of one bit per level, without recursion and without a
// limit of its own: handlers that need one refuse in start_object and
// start_array. True when the whole text was walked and every handler call
// returned true. Pure apart from the handler; any thread.
template <typename Handler>
bool parse_json_events(std::string_view text, Handler& handler) {
  using json_events_detail::fail;
  JsonLexer lexer;
  lexer.text = text;
  std::vector<bool> open;  // the open arrays and objects; true: an object
  JsonToken token = next_json_token(lexer);
  for (;;) {
    // A value begins at `token`.
    bool ok = true;
    switch (token) {
      case JsonToken::BEGIN_OBJECT:
        if (!handler.start_object()) return false;
        token = next_json_token(lexer);
        if (token == JsonToken::END_OBJECT) {
          ok = handler.end_object();
          break;
        }
        if (!json_events_detail::read_member_name(handler, lexer, token)) {
          return false;
        }
        open.push_back(true);
        continue;
      case JsonToken::BEGIN_ARRAY:
        if (!handler.start_array()) return false;
        token = next_json_token(lexer);
        if (token == JsonToken::END_ARRAY) {
          ok = handler.end_array();
          break;
        }
        open.push_back(false);
        continue;
      case JsonToken::TRUE_LITERAL:
        ok = handler.boolean(true);
        break;
      case JsonToken::FALSE_LITERAL:
        ok = handler.boolean(false);
        break;
      case JsonToken::NULL_LITERAL:
        ok = handler.null();
        break;
      case JsonToken::STRING:
        ok = handler.string(lexer.string);
        json_events_detail::release_large_string(lexer);
        break;
      case JsonToken::UNSIGNED:
        ok = handler.number_unsigned(lexer.unsigned_value);
        break;
      case JsonToken::INTEGER:
        ok = handler.number_integer(lexer.integer_value);
        break;
      case JsonToken::FLOAT:
        if (!std::isfinite(lexer.float_value)) {
          return fail(handler, lexer, "number beyond the range of a double");
        }
        ok = handler.number_float(lexer.float_value);
        break;
      case JsonToken::INVALID:
        return fail(handler, lexer, lexer.error);
      case JsonToken::END_OF_TEXT:
        return fail(handler, lexer, "expected a value, found the end");
      default:
        return fail(handler, lexer, "expected a value");
    }
    if (!ok) return false;
    // A value has ended: close what it ends, up to where another begins.
    for (;;) {
      token = next_json_token(lexer);
      if (open.empty()) {
        if (token == JsonToken::END_OF_TEXT) return true;
        return fail(handler, lexer,
                    token == JsonToken::INVALID ? std::string_view(lexer.error)
                                                : "text after the value");
      }
      const bool in_object = open.back();
      if (token == JsonToken::VALUE_SEPARATOR) {
        token = next_json_token(lexer);
        if (in_object &&
            !json_events_detail::read_member_name(handler, lexer, token)) {
          return false;
        }
        break;
      }
      if (token == (in_object ? JsonToken::END_OBJECT : JsonToken::END_ARRAY)) {
        open.pop_back();
        if (!(in_object ? handler.end_object() : handler.end_array())) {
          return false;
        }
        continue;
      }
      if (token == JsonToken::INVALID) return fail(handler, lexer, lexer.error);
      return fail(handler, lexer,
                  in_object ? "expected ',' or '}'" : "expected ',' or ']'");
    }
  }
}

}  // namespace zelto
