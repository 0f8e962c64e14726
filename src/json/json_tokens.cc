/*
 * Cuts a JSON text into tokens, one for each call of next_json_token. The call skips white space,
 * notes where the token starts and picks a reader by the first byte; the reader checks the token,
 * leaves a string's or number's value in the lexer and moves position past it. The lexer is the
 * only state between calls, and its string is overwritten by the next string token, so a value has
 * to be used before then. Which token may follow which is not checked here: "[1 2]" gives four
 * valid tokens.
 */
#include "json/json_tokens.h"

#include <charconv>
#include <cstdlib>
#include <system_error>

#include "json/byte_scan.h"
#include "json/utf8.h"

namespace zelto {
namespace {

// Just the four bytes that JSON allows; std::isspace would also take vertical tab and form feed.
bool is_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of four hexadecimal digits at `at`, or -1.
long hex4(std::string_view text, std::size_t at) {
  // Needs at <= text.size(), or the unsigned subtraction would wrap round and let the loop read
  // past the end. Both callers ensure it.
  if (text.size() - at < 4) return -1;
  long value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    // For 00e9 the value goes 0, 0, 14, and then 14 * 16 + 9 = 233, which is 0xE9.
    value = value * 16 + digit;
  }
  return value;
}

// Takes a code point from 0 to 0x10FFFF that is no surrogate, as read_escape gives; none of that
// is checked again. The first byte carries the top bits and each later one six more: 0xE9 gives
// 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
void append_utf8(long code_point, std::string& out) {
  const auto c = static_cast<unsigned long>(code_point);
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Leaves position short of the bad token's end, so a caller must stop at INVALID: another call
// would meet the same byte again or start inside a string.
JsonToken invalid(JsonLexer& lexer, const char* error) {
  lexer.error = error;
  return JsonToken::INVALID;
}

// The escape that starts at `at` (its reverse solidus): its length in the
// text, and its code point (or -1 with `error` set). Surrogate pairs are
// one escape.
struct Escape {
  std::size_t length = 0;
  long code_point = -1;
  const char* error = "";
};

// Used by both passes of read_string, so that what is checked and what is decoded cannot differ.
Escape read_escape(std::string_view text, std::size_t at) {
  if (at + 1 >= text.size()) return {0, -1, "unterminated string"};
  switch (text[at + 1]) {
    case '"':
      return {2, '"'};
    case '\\':
      return {2, '\\'};
    case '/':
      return {2, '/'};
    case 'b':
      return {2, '\b'};
    case 'f':
      return {2, '\f'};
    case 'n':
      return {2, '\n'};
    case 'r':
      return {2, '\r'};
    case 't':
      return {2, '\t'};
    case 'u':
      break;
    default:
      return {0, -1, "unknown escape"};
  }
  const long first = hex4(text, at + 2);
  if (first < 0) return {0, -1, "\\u not followed by four hexadecimal digits"};
  if (first >= 0xDC00 && first <= 0xDFFF) {
    return {0, -1, "low surrogate without a high one"};
  }
  // Low surrogates are already refused, so anything outside the high range is a whole code point
  // in six bytes. Past this line a second escape is required.
  if (first < 0xD800 || first > 0xDBFF) return {6, first};
  // Twelve bytes are two escapes of six. The size is tested first, which keeps the two lookups and
  // the second hex4 within the text.
  if (text.size() - at < 12 || text[at + 6] != '\\' || text[at + 7] != 'u') {
    return {0, -1, "high surrogate without a low one"};
  }
  const long second = hex4(text, at + 8);
  // A -1 from hex4 is below 0xDC00 as well, so bad digits end up here too.
  if (second < 0xDC00 || second > 0xDFFF) {
    return {0, -1, "high surrogate without a low one"};
  }
  return {12, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00)};
}

// After the opening quote at lexer.position - 1. A first pass checks the
// string and finds its end; a second one decodes escapes, only when there
// are any, into a text reserved at the raw length, which no escape's
// decoding exceeds.
JsonToken read_string(JsonLexer& lexer) {
  const std::string_view text = lexer.text;
  const std::size_t begin = lexer.position;
  std::size_t i = begin;
  bool escaped = false;
  for (;;) {
    i = next_special_byte(text, i, true);
    if (i >= text.size()) return invalid(lexer, "unterminated string");
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '"') break;
    if (byte == '\\') {
      const Escape escape = read_escape(text, i);
      if (escape.code_point < 0) return invalid(lexer, escape.error);
      escaped = true;
      // Stepping over the whole escape keeps the quote in \" from being taken for the end of the
      // string.
      i += escape.length;
    } else if (byte < 0x20) {
      return invalid(lexer, "control character in a string");
    } else if (byte < 0x80) {
      // A plain byte at which the scan stopped; without this step the loop would stay on it.
      ++i;
    } else {
      const std::size_t length = utf8_sequence_length(text, i);
      if (length == 0) return invalid(lexer, "string is not valid UTF-8");
      i += length;
    }
  }
  const std::string_view raw = text.substr(begin, i - begin);
  lexer.position = i + 1;
  if (!escaped) {
    lexer.string.assign(raw);
    return JsonToken::STRING;
  }
  lexer.string.clear();
  lexer.string.reserve(raw.size());
  std::size_t plain_from = 0;
  for (std::size_t k = 0; k < raw.size();) {
    if (raw[k] != '\\') {
      ++k;
      continue;
    }
    // Plain bytes are copied in runs. For a\nb the run "a" is appended, then the line feed;
    // plain_from becomes 3, and the append after the loop adds "b".
    lexer.string.append(raw, plain_from, k - plain_from);
    // No error is looked for, as the first pass accepted this same escape and found it to lie
    // wholly within raw.
    const Escape escape = read_escape(raw, k);
    append_utf8(escape.code_point, lexer.string);
    k += escape.length;
    plain_from = k;
  }
  lexer.string.append(raw, plain_from);
  return JsonToken::STRING;
}

// At the first byte of a number ("-" or a digit).
JsonToken read_number(JsonLexer& lexer) {
  const std::string_view text = lexer.text;
  const std::size_t begin = lexer.position;
  std::size_t i = begin;
  const bool negative = text[i] == '-';
  if (negative) ++i;
  if (i >= text.size() || !is_digit(text[i])) {
    return invalid(lexer, "no digit in a number");
  }
  // A leading zero ends the integer part, so 01 gives the tokens 0 and 1, and the caller's grammar
  // has to refuse the pair.
  if (text[i] == '0') {
    ++i;
  } else {
    while (i < text.size() && is_digit(text[i])) ++i;
  }
  bool integral = true;
  if (i < text.size() && text[i] == '.') {
    integral = false;
    ++i;
    if (i >= text.size() || !is_digit(text[i])) {
      return invalid(lexer, "no digit after the decimal point");
    }
    while (i < text.size() && is_digit(text[i])) ++i;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    integral = false;
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (i >= text.size() || !is_digit(text[i])) {
      return invalid(lexer, "no digit in the exponent");
    }
    while (i < text.size() && is_digit(text[i])) ++i;
  }
  lexer.position = i;
  const char* first = text.data() + begin;
  const char* last = text.data() + i;
  // from_chars reports a number that does not fit, and it then falls through to the double:
  // 18446744073709551615 is UNSIGNED, and one more is FLOAT. Negative numbers do the same past
  // -9223372036854775808; -0 fits and becomes the integer 0.
  if (integral && !negative) {
    const auto [end, error] =
        std::from_chars(first, last, lexer.unsigned_value);
    if (error == std::errc{} && end == last) return JsonToken::UNSIGNED;
  } else if (integral) {
    const auto [end, error] = std::from_chars(first, last, lexer.integer_value);
    if (error == std::errc{} && end == last) return JsonToken::INTEGER;
  }
  // strtod needs a terminated text; the number is copied out of the line.
  const std::string number(first, last);
  // strtod gives infinity for 1e400 and zero for 1e-400, and both leave as FLOAT; a caller that
  // refuses overflow has to test for infinity.
  lexer.float_value = std::strtod(number.c_str(), nullptr);
  return JsonToken::FLOAT;
}

JsonToken read_literal(JsonLexer& lexer, std::string_view literal,
                       JsonToken token) {
  // substr is cut at the end of the text, so a short "tru" simply compares unequal. Letters after
  // a literal are left to the next call.
  if (lexer.text.substr(lexer.position, literal.size()) != literal) {
    return invalid(lexer, "invalid literal");
  }
  lexer.position += literal.size();
  return token;
}

}  // namespace

JsonToken next_json_token(JsonLexer& lexer) {
  const std::string_view text = lexer.text;
  while (lexer.position < text.size() && is_white_space(text[lexer.position])) {
    ++lexer.position;
  }
  // Set after the white space, so that it marks the token itself, also when the token proves
  // invalid.
  lexer.token_start = lexer.position;
  // position stays at the end, so further calls return END_OF_TEXT again.
  if (lexer.position >= text.size()) return JsonToken::END_OF_TEXT;
  const char c = text[lexer.position];
  switch (c) {
    case '[':
      ++lexer.position;
      return JsonToken::BEGIN_ARRAY;
    case ']':
      ++lexer.position;
      return JsonToken::END_ARRAY;
    case '{':
      ++lexer.position;
      return JsonToken::BEGIN_OBJECT;
    case '}':
      ++lexer.position;
      return JsonToken::END_OBJECT;
    case ':':
      ++lexer.position;
      return JsonToken::NAME_SEPARATOR;
    case ',':
      ++lexer.position;
      return JsonToken::VALUE_SEPARATOR;
    case '"':
      ++lexer.position;
      return read_string(lexer);
    case 't':
      return read_literal(lexer, "true", JsonToken::TRUE_LITERAL);
    case 'f':
      return read_literal(lexer, "false", JsonToken::FALSE_LITERAL);
    case 'n':
      return read_literal(lexer, "null", JsonToken::NULL_LITERAL);
    default:
      break;
  }
  // A lone minus goes to read_number and gets its message about digits, while "+1" and ".5" fail
  // below at their first byte.
  if (c == '-' || is_digit(c)) return read_number(lexer);
  return invalid(lexer, "unexpected character");
}

}  // namespace zelto
