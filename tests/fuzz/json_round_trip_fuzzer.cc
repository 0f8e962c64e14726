// Fuzzes the writer through the reader: the input is JSON text. What the
// reader makes of it is written, and the written text must be compact JSON
// in the writer's one spelling (no white space, only the writer's escapes,
// each float in its shortest form) that both readers read back as the same
// value, and that is written again byte for byte the same.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "json_oracle.h"
#include "main/request_reader.h"
#include "support/json_text.h"
#include "support/read_json.h"

namespace zelto::fuzz {
namespace {

bool is_lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// No white space outside strings; inside them no raw control character,
// and only \" \\ \b \t \n \f \r and \u00xx for the other characters below
// U+0020, in lower-case hexadecimal.
void check_spelling(std::string_view text) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!in_string) {
      FUZZ_CHECK(c != ' ' && c != '\t' && c != '\n' && c != '\r');
      if (c == '"') in_string = true;
      continue;
    }
    FUZZ_CHECK(c >= 0x20);
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    FUZZ_CHECK(i + 1 < text.size());
    const char escape = text[++i];
    if (std::string_view("\"\\btnfr").find(escape) != std::string_view::npos) {
      continue;
    }
    FUZZ_CHECK(escape == 'u' && i + 4 < text.size());
    FUZZ_CHECK(text[i + 1] == '0' && text[i + 2] == '0');
    FUZZ_CHECK(text[i + 3] == '0' || text[i + 3] == '1');
    FUZZ_CHECK(is_lower_hex(text[i + 4]));
    const int code =
        std::strtol(std::string(text.substr(i + 1, 4)).c_str(), nullptr, 16);
    FUZZ_CHECK(code != 0x08 && code != 0x09 && code != 0x0A && code != 0x0C &&
               code != 0x0D);
    i += 4;
  }
  FUZZ_CHECK(!in_string);
}

// True when some decimal with fewer significant digits than `digits`
// reads back as `value` (positive, finite). Such a decimal lies within
// one unit of the last digit of the nearest decimal of that length, which
// snprintf gives.
bool shorter_form_exists(double value, std::size_t digits) {
  if (digits <= 1) return false;
  const int shorter = static_cast<int>(digits) - 1;
  char text[64];
  std::snprintf(text, sizeof text, "%.*e", shorter - 1, value);
  // "d.ddde±x" to an integer mantissa and an exponent.
  std::string mantissa;
  const char* p = text;
  for (; *p != 'e'; ++p) {
    if (*p != '.') mantissa.push_back(*p);
  }
  const int exponent = std::atoi(p + 1) - (shorter - 1);
  const unsigned long long nearest =
      std::strtoull(mantissa.c_str(), nullptr, 10);
  for (const unsigned long long candidate :
       {nearest - 1, nearest, nearest + 1}) {
    if (candidate == 0) continue;
    std::snprintf(text, sizeof text, "%llue%d", candidate, exponent);
    if (std::strtod(text, nullptr) == value) return true;
  }
  return false;
}

// The number of significant digits in a float's text: its digits before
// any exponent, leading and trailing zeros left out.
std::size_t significant_digits(std::string_view text) {
  std::string digits;
  for (const char c : text.substr(0, text.find_first_of("eE"))) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 0;
  const std::size_t last = digits.find_last_not_of('0');
  return last - first + 1;
}

// Each float is written as a float (a fraction or an exponent) that reads
// back as the same double, and with no more digits than it needs. A
// float written as a whole number is exempt from the last: like
// std::to_chars, the writer then gives its exact digits.
void check_floats(const Json& value) {
  if (value.is_array() || value.is_object()) {
    for (const Json& child : value) check_floats(child);
    return;
  }
  if (!value.is_number_float()) return;
  const double number = value.get<double>();
  const std::string text = to_json_text(value);
  FUZZ_CHECK(text.find_first_of(".e") != std::string::npos);
  FUZZ_CHECK(std::strtod(text.c_str(), nullptr) == number);
  FUZZ_CHECK(std::signbit(number) == text.starts_with("-"));
  const bool whole =
      text.ends_with(".0") && text.find('e') == std::string::npos;
  if (!whole) {
    FUZZ_CHECK(
        !shorter_form_exists(std::fabs(number), significant_digits(text)));
  }
}

}  // namespace
}  // namespace zelto::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace zelto;
  using namespace zelto::fuzz;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Result<Json> read = read_json(input);
  if (!read.ok()) return 0;
  const Json& value = read.value();

  const std::string text = to_json_text(value);
  FUZZ_CHECK(oracle_utf8(text));
  check_spelling(text);
  check_floats(value);

  const OracleReading oracle = oracle_read(text, DEEPEST_NESTING + 1);
  FUZZ_CHECK(oracle.valid);
  FUZZ_CHECK(oracle.depth == value_depth(value));
  FUZZ_CHECK(same_value(oracle.value, value));

  const Result<Json> again = read_json(text);
  FUZZ_CHECK(again.ok() && same_value(again.value(), value));
  FUZZ_CHECK(to_json_text(again.value()) == text);

  // As a request's id, the value is spelled straight from the input's
  // events, without being built: byte for byte as the writer writes it.
  // The request nests the input one level deeper, and the limit counts the
  // input's text, which a repeated name can make deeper than the value.
  if (oracle_read(input, 0).depth < DEEPEST_NESTING) {
    const std::string request =
        "{\"id\":" + std::string(input) + ",\"command\":null}";
    const Result<ParsedRequest> parsed = read_request(request);
    FUZZ_CHECK(parsed.ok());
    FUZZ_CHECK(parsed.value().id == text);
  }
  return 0;
}
