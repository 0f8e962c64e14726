#include "json/json_write.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace zelto {

namespace {

// Shortest decimal digits of a positive finite double: the value reads
// d1.d2...dn times ten to the power `exponent`.
struct ShortestDecimal {
  std::string digits;  // no leading or trailing zeros
  int exponent = 0;
};

bool reads_back_as(const char* text, double value) {
  return std::strtod(text, nullptr) == value;
}

// Splits snprintf's "%e" text ("d.ddde+XX" or "de-XX") into digits and
// exponent.
ShortestDecimal split_scientific(const char* text) {
  ShortestDecimal decimal;
  const char* p = text;
  for (; *p != 'e'; ++p) {
    if (*p != '.') decimal.digits.push_back(*p);
  }
  decimal.exponent = std::atoi(p + 1);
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

// The shortest decimal that reads back as `value` (positive, finite) and,
// among the shortest, the one nearest to it: what floating std::to_chars
// gives. That routine is not available on every platform the program ships
// on, so the digits come from snprintf, which rounds correctly, at growing
// precision; strtod checks each against the value. At a power of two the
// gap to the next double below is half the gap above, so when the nearest
// decimal of a length lies below the value and does not read back, the
// next decimal of that length above it may, and is tried too. Seventeen
// digits always read back.
ShortestDecimal shortest_decimal(double value) {
  char text[40];
  ShortestDecimal decimal;
  for (int precision = 0; precision <= 16; ++precision) {
    std::snprintf(text, sizeof text, "%.*e", precision, value);
    decimal = split_scientific(text);
    const double back = std::strtod(text, nullptr);
    if (back == value) break;
    if (back < value) {
      ShortestDecimal above = next_up(decimal);
      const int shift =
          above.exponent - static_cast<int>(above.digits.size()) + 1;
      std::snprintf(text, sizeof text, "%se%d", above.digits.c_str(), shift);
      if (reads_back_as(text, value)) {
        decimal = std::move(above);
        break;
      }
    }
  }
  while (decimal.digits.size() > 1 && decimal.digits.back() == '0') {
    decimal.digits.pop_back();
  }
  return decimal;
}

// Lays the digits out as std::to_chars(double) without a format does:
// fixed or scientific, whichever is shorter, fixed on a tie; then makes
// sure the text reads as a float.
void write_float(double value, std::string& out) {
  if (!std::isfinite(value)) {
    out += "null";  // JSON has no spelling for these; the reader never makes them
    return;
  }
  if (std::signbit(value)) out.push_back('-');
  if (value == 0) {
    out += "0.0";
    return;
  }
  const ShortestDecimal decimal = shortest_decimal(std::fabs(value));
  const std::string& digits = decimal.digits;
  const int count = static_cast<int>(digits.size());
  const int exponent = decimal.exponent;
  const int magnitude = exponent < 0 ? -exponent : exponent;
  const int scientific_length = count + (count > 1 ? 1 : 0) + 2 +
                                (magnitude >= 100 ? 3 : 2);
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
      out += digits;
      out.append(static_cast<std::size_t>(exponent - count + 1), '0');
      out += ".0";
    } else if (exponent >= 0) {
      const auto point = static_cast<std::size_t>(exponent + 1);
      out.append(digits, 0, point);
      out.push_back('.');
      out.append(digits, point);
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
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

}  // namespace

void write_json_string(std::string_view text, std::string& out) {
  static constexpr char HEX[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t plain_from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    out.append(text, plain_from, i - plain_from);
    plain_from = i + 1;
    out.push_back('\\');
    switch (byte) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '\b': out.push_back('b'); break;
      case '\t': out.push_back('t'); break;
      case '\n': out.push_back('n'); break;
      case '\f': out.push_back('f'); break;
      case '\r': out.push_back('r'); break;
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
      for (const auto& [name, member] : value.get_ref<const Json::object_t&>()) {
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

std::string to_json_text(const Json& value) {
  std::string out;
  write_json(value, out);
  return out;
}

}  // namespace zelto
