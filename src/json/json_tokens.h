// Splitting a JSON text into tokens: the lexical half of the program's JSON
// readers (the rules are in json/json_read.h).
//
// Written here rather than taken from nlohmann's lexer because that lexer
// keeps a second copy of every token for its error messages and builds
// messages that quote the whole last token, so that one long string costs
// several times its size; this one decodes a string once, into a text of
// its exact size, and its messages are constants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelto {

enum class JsonToken {
  BEGIN_ARRAY,      // [
  END_ARRAY,        // ]
  BEGIN_OBJECT,     // {
  END_OBJECT,       // }
  NAME_SEPARATOR,   // :
  VALUE_SEPARATOR,  // ,
  TRUE_LITERAL,
  FALSE_LITERAL,
  NULL_LITERAL,
  STRING,    // decoded into JsonLexer::string
  UNSIGNED,  // a number without sign, fraction or exponent that fits
  INTEGER,   // a negative number without fraction or exponent that fits
  FLOAT,     // every other number
  END_OF_TEXT,
  INVALID,  // JsonLexer::error says why
};

// A reading of one text: where it stands and the value of the last token.
// Owned by one parse; `text` must outlive it.
struct JsonLexer {
  std::string_view text;
  std::size_t position = 0;     // the next byte to look at
  std::size_t token_start = 0;  // where the last token began
  std::string string;           // STRING: the text, escapes decoded
  std::uint64_t unsigned_value = 0;
  std::int64_t integer_value = 0;
  // FLOAT: the nearest double; infinite when the number is beyond the
  // doubles, zero or a subnormal when it is too small for them.
  double float_value = 0;
  const char* error = "";  // INVALID: what is wrong
};

// Skips white space (space, tab, LF, CR) and reads the next token.
//
// Strings: raw bytes from U+0020 up, as well-formed UTF-8; escapes \" \\ \/
// \b \f \n \r \t and \uXXXX (hexadecimal digits of either case), a high
// surrogate only when an escaped low one follows, a low one never alone.
// Numbers: the RFC 8259 grammar; an integer that fits in 64 bits signed
// (negative) or unsigned is exact, everything else goes through strtod,
// which reads "." as the decimal point in the "C" locale, the only one this
// program runs in. Literals: true, false, null, lower case. Anything else,
// a control character or a NUL byte included, is INVALID. Pure.
JsonToken next_json_token(JsonLexer& lexer);

}  // namespace zelto
