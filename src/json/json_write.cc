#include "json/json_write.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "json/byte_scan.h"

namespace zelto {

namespace {

// Shortest decimal digits of a positive finite double: the value reads
// d1.d2...dn times ten to the power `exponent`.
struct ShortestDecimal {
  std::string digits;  // no leading or trailing zeros
  int exponent = 0;
};

// Splits snprintf's "%e" text ("d.ddde+XX" or "de-XX") into digits and
// exponent.
ShortestDecimal split_scientific(const char* text) {
  ShortestDecimal decimal;
  const char* p = text;
  for (; *p != 'e'; ++p) {
    if (*p != '.') decimal.digits.push_back(*p);
  }
  decimal.exponent = static_cast<int>(std::strtol(p + 1, nullptr, 10));
  return decimal;
}

// The decimal with as many digits as `below` that follows it, e.g. 1.99e5
// -> 2.00e5 and 9.9e5 -> 1.0e6.
ShortestDecimal next_up(ShortestDecimal below) {
  std::size_t i = below.digits.size();
  while (i > 0 && below.digits[i - 1] == '9') below.digits[--i] = '0';
  if (i == 0) {
    below.digits.insert(below.digits.begin(), '1');
    below.digits.pop_back();
    ++below.exponent;
  } else {
    ++below.digits[i - 1];
  }
  return below;
}

// The decimal of `length` significant digits that reads back as `value`
// (positive, finite) and is nearest to it, if one does. snprintf rounds
// correctly, so it gives the nearest decimal of that length; strtod checks
// it against the value. At a power of two the gap to the next double below
// is half the gap above, so when the nearest decimal lies below the value
// and does not read back, the next decimal of that length above it may,
// and is tried too. Elsewhere the gaps are equal, and the farther decimal
// cannot read back when the nearer does not.
std::optional<ShortestDecimal> decimal_reading_back(double value, int length,
                                                    bool power_of_two) {
  char text[40];
  std::snprintf(text, sizeof text, "%.*e", length - 1, value);
  const double back = std::strtod(text, nullptr);
  if (back == value) return split_scientific(text);
  if (!power_of_two || back > value) return std::nullopt;
  ShortestDecimal above = next_up(split_scientific(text));
  const int shift = above.exponent - static_cast<int>(above.digits.size()) + 1;
  std::snprintf(text, sizeof text, "%se%d", above.digits.c_str(), shift);
  if (std::strtod(text, nullptr) != value) return std::nullopt;
  return above;
}

// The shortest decimal that reads back as `value` (positive, finite) and,
// among the shortest, the one nearest to it: what floating std::to_chars
// gives, which is not available on every platform the program ships on.
// Seventeen digits always read back, and whenever a decimal of some length
// does, one of every greater length does too (the same number with zeros
// appended), which decimal_reading_back then finds; so the shortest length
// is found by bisection.
ShortestDecimal shortest_decimal(double value) {
  int binary_exponent = 0;
  const bool power_of_two = std::frexp(value, &binary_exponent) == 0.5;
  int shortest = 1;
  int longest = 17;
  while (shortest < longest) {
    const int middle = (shortest + longest) / 2;
    if (decimal_reading_back(value, middle, power_of_two)) {
      longest = middle;
    } else {
      shortest = middle + 1;
    }
  }
  return *decimal_reading_back(value, shortest, power_of_two);
}

// Lays the digits out as std::to_chars(double) without a format does:
// fixed or scientific, whichever is shorter, fixed on a tie; then makes
// sure the text reads as a float.
void write_float(double value, std::string& out) {
  if (!std::isfinite(value)) {
    // JSON has no spelling for these; the reader never makes them.
    out += "null";
    return;
  }
  if (std::signbit(value)) out.push_back('-');
  if (value == 0) {
    out += "0.0";
    return;
  }
  ShortestDecimal decimal = shortest_decimal(std::fabs(value));
  std::string& digits = decimal.digits;
  // Trailing zeros could come only from next_up ("1.29" -> "1.30"), where
  // the shorter length would have read back first; dropped all the same.
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int count = static_cast<int>(digits.size());
  const int exponent = decimal.exponent;
  const int magnitude = exponent < 0 ? -exponent : exponent;
  const int scientific_length =
      count + (count > 1 ? 1 : 0) + 2 + (magnitude >= 100 ? 3 : 2);
  int fixed_length = 0;
  if (exponent >= count - 1) {
    fixed_length = exponent + 1;
  } else if (exponent >= 0) {
    fixed_length = count + 1;
  } else {
    fixed_length = count + 1 - exponent;
  }
  if (fixed_length <= scientific_length) {
    if (exponent >= count - 1) {
      // An integer. Like std::to_chars, which is printf's "%.0f" at this
      // length, give its exact digits, the nearest of the texts of this
      // length that read back: 2^55 is 36028797018963968, not
      // 36028797018963970.
      char text[320];
      std::snprintf(text, sizeof text, "%.0f", std::fabs(value));
      out += text;
      out += ".0";
    } else if (exponent >= 0) {
      const int integer_digits = exponent + 1;
      const auto point = static_cast<std::size_t>(integer_digits);
      out.append(digits, 0, point);
      out.push_back('.');
      out.append(digits, point);
    } else {
      out += "0.";
      const int leading_zeros = -exponent - 1;
      out.append(static_cast<std::size_t>(leading_zeros), '0');
      out += digits;
    }
    return;
  }
  out.push_back(digits[0]);
  if (count > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  if (magnitude < 10) out.push_back('0');
  out += std::to_string(magnitude);
}

template <typename Integer>
void write_integer(Integer value, std::string& out) {
  char text[24];
  const auto result = std::to_chars(text, text + sizeof text, value);
  out.append(text, result.ptr);
}

// Longer than any number's text: an integer takes at most 20 bytes, and a
// float at most 25 ("-" and 22 digits of a fixed integer, ".0").
constexpr std::size_t LONGEST_NUMBER = 32;

}  // namespace

void write_json_string(std::string_view text, std::string& out) {
  static constexpr char HEX[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t plain_from = 0;
  for (std::size_t i = next_special_byte(text, 0, false); i < text.size();
       i = next_special_byte(text, i + 1, false)) {
    const auto byte = static_cast<unsigned char>(text[i]);
    out.append(text, plain_from, i - plain_from);
    plain_from = i + 1;
    out.push_back('\\');
    switch (byte) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '\b':
        out.push_back('b');
        break;
      case '\t':
        out.push_back('t');
        break;
      case '\n':
        out.push_back('n');
        break;
      case '\f':
        out.push_back('f');
        break;
      case '\r':
        out.push_back('r');
        break;
      default:
        out += "u00";
        out.push_back(HEX[byte >> 4]);
        out.push_back(HEX[byte & 0x0F]);
    }
  }
  out.append(text, plain_from);
  out.push_back('"');
}

// Recurses once per level: the values written are the reader's, at most
// MAX_JSON_DEPTH deep, inside the program's own envelopes.
void write_json(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      write_integer(value.get<std::int64_t>(), out);
      return;
    case Json::value_t::number_unsigned:
      write_integer(value.get<std::uint64_t>(), out);
      return;
    case Json::value_t::number_float:
      write_float(value.get<double>(), out);
      return;
    case Json::value_t::string:
      write_json_string(value.get_ref<const std::string&>(), out);
      return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& element : value.get_ref<const Json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        write_json(element, out);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [name, member] :
           value.get_ref<const Json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        write_json_string(name, out);
        out.push_back(':');
        write_json(member, out);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      // Neither comes out of the reader nor is built by the program.
      out += "null";
      return;
  }
}

// Recurses as write_json does.
std::size_t compact_length_without_escapes(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get_ref<const std::string&>().size() + 2;
    case Json::value_t::array: {
      const auto& elements = value.get_ref<const Json::array_t&>();
      std::size_t length = elements.empty() ? 2 : elements.size() + 1;
      for (const Json& element : elements) {
        length += compact_length_without_escapes(element);
      }
      return length;
    }
    case Json::value_t::object: {
      const auto& members = value.get_ref<const Json::object_t&>();
      // Braces, and per member its quoted name, ":" and "," (or "}").
      std::size_t length = members.empty() ? 2 : 1;
      for (const auto& [name, member] : members) {
        length += name.size() + 4 + compact_length_without_escapes(member);
      }
      return length;
    }
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return LONGEST_NUMBER;
    case Json::value_t::boolean:
      return value.get<bool>() ? 4 : 5;
    case Json::value_t::null:
    case Json::value_t::binary:
    case Json::value_t::discarded:
      break;
  }
  return 4;  // null
}

}  // namespace zelto
