/*
 * Reads JSON text into a `Json` value with a parser written apart from the program's own, and
 * compares or measures such values. The reader moves one `Cursor` forward through the text and
 * never back; the helpers take a token from it or report failure, after which the whole reading is
 * given up. Nesting is held in a vector of `Frame` rather than in recursive calls, so deeply
 * nested text does not use up the call stack. The comparison and the depth count do recurse, one
 * call per level of the value.
 */
#include "json_oracle.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace zelto::fuzz {

namespace {

bool is_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Tests the range directly instead of calling `std::isdigit`, which depends on the locale and is
// undefined for negative `char` values.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of the UTF-8 sequence at `pos`, or 0 when it is malformed.
// Decodes the code point and judges it by value, unlike the program's
// check, which goes by ranges of the second byte.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(bytes[pos]);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint32_t code_point = 0;
  std::uint32_t least = 0;
  if ((lead & 0xE0) == 0xC0) {
    // Here and below, `least` is the smallest code point that needs this many bytes. It lets the
    // check after the loop refuse overlong forms: C0 80 decodes to 0, which is under 0x80.
    length = 2;
    code_point = lead & 0x1Fu;
    least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    code_point = lead & 0x0Fu;
    least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    code_point = lead & 0x07u;
    least = 0x10000;
  } else {
    // A continuation byte (0x80 to 0xBF) in lead position and the bytes from 0xF8 up end here.
    return 0;
  }
  // Must come before the loop, which indexes up to `length - 1` bytes past `pos` without a bounds
  // check.
  if (bytes.size() - pos < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(bytes[pos + k]);
    if ((next & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits. For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
    code_point = (code_point << 6) | (next & 0x3Fu);
  }
  if (code_point < least || code_point > 0x10FFFF) return 0;
  if (code_point >= 0xD800 && code_point <= 0xDFFF) return 0;
  return length;
}

// Expects a code point up to 0x10FFFF that is no surrogate, and does not check this itself;
// `read_string` refuses or combines surrogates before calling. As an example, 0xE9 becomes 0xC3
// 0xA9.
void append_utf8(std::uint32_t code_point, std::string& out) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// A position in the text being read. `pos` moves only over characters that are present, so it
// never exceeds `text.size()` and `text.size() - pos` cannot wrap around.
struct Cursor {
  std::string_view text;
  std::size_t pos = 0;

  bool at_end() const { return pos >= text.size(); }
  // Has no bounds check: call it only after `at_end()` has returned false.
  char peek() const { return text[pos]; }
  void skip_white_space() {
    while (!at_end() && is_white_space(peek())) ++pos;
  }
  // Consumes `c` if it is next. On a mismatch or at the end it leaves the position alone, so
  // callers also use it to test for optional characters.
  bool take(char c) {
    if (at_end() || peek() != c) return false;
    ++pos;
    return true;
  }
};

// Reads exactly four hex digits, in either case, as one UTF-16 code unit. On a bad digit the
// cursor stays just past it, which is harmless because callers then abandon the reading.
std::optional<std::uint32_t> read_hex4(Cursor& in) {
  if (in.text.size() - in.pos < 4) return std::nullopt;
  std::uint32_t value = 0;
  for (int k = 0; k < 4; ++k) {
    const char c = in.text[in.pos++];
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
  }
  return value;
}

// A string at the cursor, quotes included, with its escapes decoded.
std::optional<std::string> read_string(Cursor& in) {
  if (!in.take('"')) return std::nullopt;
  std::string out;
  for (;;) {
    if (in.at_end()) return std::nullopt;
    // Taken as unsigned because `char` may be signed: bytes from 0x80 up would otherwise be
    // negative and be refused as control characters below.
    const auto c = static_cast<unsigned char>(in.peek());
    if (c == '"') {
      ++in.pos;
      return out;
    }
    if (c < 0x20) return std::nullopt;
    if (c >= 0x80) {
      const std::size_t length = utf8_sequence_length(in.text, in.pos);
      if (length == 0) return std::nullopt;
      // The sequence is copied as it stands once it has been checked, so the output stays valid
      // UTF-8.
      out.append(in.text.substr(in.pos, length));
      in.pos += length;
      continue;
    }
    ++in.pos;
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (in.at_end()) return std::nullopt;
    const char escape = in.text[in.pos++];
    switch (escape) {
      case '"':
      case '\\':
      case '/':
        out.push_back(escape);
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        std::optional<std::uint32_t> unit = read_hex4(in);
        if (!unit) return std::nullopt;
        std::uint32_t code_point = *unit;
        // A low surrogate may only follow a high one, so one met first is refused.
        if (code_point >= 0xDC00 && code_point <= 0xDFFF) return std::nullopt;
        if (code_point >= 0xD800 && code_point <= 0xDBFF) {
          if (!in.take('\\') || !in.take('u')) return std::nullopt;
          std::optional<std::uint32_t> low = read_hex4(in);
          if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
          // Each half carries ten bits. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
          code_point =
              0x10000 + ((code_point - 0xD800) << 10) + (*low - 0xDC00);
        }
        // An escaped zero puts a NUL byte into `out`, so the result must be handled by its size
        // and not as a C string.
        append_utf8(code_point, out);
        break;
      }
      default:
        return std::nullopt;
    }
  }
}

// A number at the cursor: an integer when it has no fraction or exponent
// and fits 64 bits (unsigned, or signed when negative), else a double.
std::optional<Json> read_number(Cursor& in) {
  const std::size_t start = in.pos;
  const bool negative = in.take('-');
  if (in.at_end() || !is_digit(in.peek())) return std::nullopt;
  // Nothing is read after a leading zero except a fraction or exponent. For "01" the cursor stops
  // before the 1, and the caller refuses it because it expects a comma, a closing bracket or the
  // end.
  if (!in.take('0')) {
    while (!in.at_end() && is_digit(in.peek())) ++in.pos;
  }
  const std::size_t integer_end = in.pos;
  bool is_float = false;
  if (in.take('.')) {
    is_float = true;
    if (in.at_end() || !is_digit(in.peek())) return std::nullopt;
    while (!in.at_end() && is_digit(in.peek())) ++in.pos;
  }
  if (!in.at_end() && (in.peek() == 'e' || in.peek() == 'E')) {
    is_float = true;
    ++in.pos;
    if (!in.take('+')) (void)in.take('-');
    if (in.at_end() || !is_digit(in.peek())) return std::nullopt;
    while (!in.at_end() && is_digit(in.peek())) ++in.pos;
  }
  // `strtod` needs a terminated string, which a view into the text is not.
  const std::string token(in.text.substr(start, in.pos - start));
  if (!is_float) {
    constexpr std::uint64_t MAX = UINT64_MAX;
    std::uint64_t magnitude = 0;
    bool fits = true;
    for (std::size_t i = negative ? start + 1 : start; i < integer_end; ++i) {
      const auto digit = static_cast<std::uint64_t>(in.text[i] - '0');
      // Tests for overflow before multiplying. With magnitude 1844674407370955161 a digit 5 still
      // fits, giving UINT64_MAX, while a digit 6 does not and the number becomes a double.
      if (magnitude > (MAX - digit) / 10) {
        fits = false;
        break;
      }
      magnitude = magnitude * 10 + digit;
    }
    constexpr std::uint64_t MIN_MAGNITUDE = std::uint64_t{1} << 63;
    if (fits && !negative) return Json(magnitude);
    // "-0" passes here and becomes the integer 0, without its sign; "-0.0" takes the path through
    // `strtod` and keeps it.
    if (fits && magnitude < MIN_MAGNITUDE) {
      return Json(-static_cast<std::int64_t>(magnitude));
    }
    // 2^63 has no positive `int64_t` form to negate, so the smallest value is returned directly.
    if (fits && magnitude == MIN_MAGNITUDE) return Json(INT64_MIN);
  }
  const double value = std::strtod(token.c_str(), nullptr);
  // Too large a number, such as 1e999, makes the text invalid; one too small for a double is
  // accepted as `strtod` rounds it.
  if (std::isinf(value)) return std::nullopt;
  return Json(value);
}

// Needs at least one character left, which `oracle_read` checks first. The literals are matched as
// prefixes: in "truex" the "x" stays unread and the caller refuses it.
std::optional<Json> read_scalar(Cursor& in) {
  const std::string_view rest = in.text.substr(in.pos);
  if (rest.starts_with("true")) {
    in.pos += 4;
    return Json(true);
  }
  if (rest.starts_with("false")) {
    in.pos += 5;
    return Json(false);
  }
  if (rest.starts_with("null")) {
    in.pos += 4;
    return Json(nullptr);
  }
  if (in.peek() == '"') {
    std::optional<std::string> text = read_string(in);
    if (!text) return std::nullopt;
    return Json(std::move(*text));
  }
  return read_number(in);
}

// One open array or object.
struct Frame {
  bool object = false;
  std::size_t level = 0;    // the outermost is 1
  std::size_t deepest = 0;  // the deepest level opened inside, itself included
  // Whether `value` is filled in. When false it stays null, and nothing found inside the container
  // is stored.
  bool built = false;
  Json value;
  std::string key;  // object: the name of the member being read
};

// The member name and ":" of the next member of `frame`.
bool read_member_name(Cursor& in, Frame& frame) {
  in.skip_white_space();
  std::optional<std::string> name = read_string(in);
  if (!name) return false;
  frame.key = std::move(*name);
  in.skip_white_space();
  if (!in.take(':')) return false;
  in.skip_white_space();
  return true;
}

}  // namespace

// Reads one JSON text, which must have nothing but white space after its value. The outer loop
// reads the start of a value; the inner loop hands a finished value to its container. Containers
// deeper than `build_depth` are still checked but stand as null: with a depth of 1, "[[1]]" is
// valid and gives [null]. When the text is invalid, `depth` and `children` may already hold what
// was seen before the error.
OracleReading oracle_read(std::string_view text, std::size_t build_depth) {
  OracleReading reading;
  Cursor in{text, 0};
  std::vector<Frame> open;
  in.skip_white_space();
  for (;;) {
    // A value begins here.
    if (in.at_end()) return reading;
    Json done;
    std::size_t done_depth = 0;
    const char c = in.peek();
    if (c == '{' || c == '[') {
      ++in.pos;
      Frame frame;
      frame.object = c == '{';
      frame.level = open.size() + 1;
      frame.deepest = frame.level;
      frame.built = frame.level <= build_depth;
      if (frame.built)
        frame.value = frame.object ? Json::object() : Json::array();
      reading.depth = std::max(reading.depth, frame.level);
      in.skip_white_space();
      // An empty container is finished at once and never pushed. Looking for the closing bracket
      // only here, and not after a comma, is what makes "[1,]" invalid.
      if (!in.take(frame.object ? '}' : ']')) {
        open.push_back(std::move(frame));
        if (open.back().object && !read_member_name(in, open.back())) {
          return reading;
        }
        in.skip_white_space();
        continue;
      }
      done = std::move(frame.value);  // null when not built
      done_depth = 1;
    } else {
      std::optional<Json> scalar = read_scalar(in);
      if (!scalar) return reading;
      done = std::move(*scalar);
    }
    // A value is complete: hand it to the open container, closing as many
    // containers as the text closes.
    for (;;) {
      if (open.empty()) {
        in.skip_white_space();
        if (!in.at_end()) return reading;
        reading.valid = true;
        reading.value = std::move(done);
        return reading;
      }
      Frame& top = open.back();
      // With one container open, the finished value is a direct child of the outermost one. Array
      // elements get an empty name, and a repeated member name gets an entry each time.
      if (open.size() == 1) {
        reading.children.emplace_back(top.object ? top.key : std::string(),
                                      done_depth);
      }
      if (top.built) {
        if (top.object) {
          // A repeated name overwrites the earlier member, so the last one wins.
          top.value[top.key] = std::move(done);
        } else {
          top.value.push_back(std::move(done));
        }
      }
      in.skip_white_space();
      if (in.take(',')) {
        if (top.object && !read_member_name(in, top)) return reading;
        in.skip_white_space();
        // Leaves the inner loop only, so that the outer one reads the next element or member
        // value.
        break;
      }
      if (!in.take(top.object ? '}' : ']')) return reading;
      // Moved out before `pop_back`, which destroys the frame and leaves `top` dangling. The
      // closed container then becomes the finished value for the next round.
      Frame closed = std::move(open.back());
      open.pop_back();
      done = std::move(closed.value);
      done_depth = closed.deepest - closed.level + 1;
      if (!open.empty()) {
        open.back().deepest = std::max(open.back().deepest, closed.deepest);
      }
    }
  }
}

// Accepts empty input. A well-formed sequence has a length of at least 1, so the loop moves on
// each time.
bool oracle_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t length = utf8_sequence_length(bytes, pos);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

namespace {

// An integer as sign and magnitude, whichever way nlohmann holds it.
std::pair<bool, std::uint64_t> integer_of(const Json& value) {
  if (value.is_number_unsigned()) return {false, value.get<std::uint64_t>()};
  const auto number = value.get<std::int64_t>();
  if (number >= 0) return {false, static_cast<std::uint64_t>(number)};
  // Subtracting in unsigned arithmetic gives the magnitude of INT64_MIN, 2^63, where negating the
  // signed number would overflow.
  return {true, std::uint64_t{0} - static_cast<std::uint64_t>(number)};
}

}  // namespace

bool same_value(const Json& a, const Json& b) {
  // Must come before the comparison of types, since nlohmann gives signed and unsigned integers
  // different types and a 5 held either way should match. An integer and a double never match,
  // even 1 and 1.0.
  if (a.is_number_integer() && b.is_number_integer()) {
    return integer_of(a) == integer_of(b);
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::number_float:
      // Comparing bits tells 0.0 from -0.0, and lets a NaN equal one with the same bits.
      return std::bit_cast<std::uint64_t>(a.get<double>()) ==
             std::bit_cast<std::uint64_t>(b.get<double>());
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_value(a[i], b[i])) return false;
      }
      return true;
    }
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      const auto& left = a.get_ref<const Json::object_t&>();
      const auto& right = b.get_ref<const Json::object_t&>();
      // Both objects are walked in step, which relies on them giving their names in the same
      // order. The size check above keeps `other` from running past the end.
      auto other = right.begin();
      for (const auto& [name, member] : left) {
        if (name != other->first || !same_value(member, other->second)) {
          return false;
        }
        ++other;
      }
      return true;
    }
    default:
      return a == b;
  }
}

// Counts levels of nesting: a scalar is 0, an empty container 1, and [[1],2] is 2, from children
// of depth 1 and 0.
std::size_t value_depth(const Json& value) {
  if (!value.is_array() && !value.is_object()) return 0;
  std::size_t deepest = 0;
  for (const Json& child : value) {
    deepest = std::max(deepest, value_depth(child));
  }
  return deepest + 1;
}

}  // namespace zelto::fuzz
