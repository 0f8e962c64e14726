/*
 * Builds a request line by plain concatenation, and finds a reply's port by matching the exact
 * text around it, so other spacing or member order gives nullopt.
 */
#include "support/start_command.h"

#include <algorithm>
#include <charconv>

namespace zelto {

std::string start_request(std::string_view id, std::string_view provider,
                          std::string_view state,
                          std::string_view config_json) {
  std::string line = R"({"id":)";
  line += id;
  line += R"(,"command":"start_desktop_oauth","args":{"provider":")";
  line += provider;
  line += R"(","state":")";
  line += state;
  line += R"(","firebaseConfig":)";
  line += config_json;
  line += "}}\n";
  return line;
}

std::optional<std::uint16_t> port_of_reply(std::string_view line,
                                           std::string_view id_json) {
  const std::string prefix = std::string(R"({"id":)") + std::string(id_json) +
                             R"(,"result":"http://localhost:)";
  constexpr std::string_view SUFFIX = R"(/"})";
  // The size test comes first: on a line shorter than the suffix, the subtraction below would wrap
  // and substr would throw. It also leaves at least one character between prefix and suffix.
  if (line.size() <= prefix.size() + SUFFIX.size() ||
      line.substr(0, prefix.size()) != prefix ||
      line.substr(line.size() - SUFFIX.size()) != SUFFIX) {
    return std::nullopt;
  }
  const std::string_view digits =
      line.substr(prefix.size(), line.size() - prefix.size() - SUFFIX.size());
  // Five digits at most fit in unsigned, so from_chars cannot fail here; 65536 passes this test
  // and is refused by the range test below.
  if (digits.empty() || digits.size() > 5 || digits[0] == '0' ||
      !std::all_of(digits.begin(), digits.end(),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  unsigned value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace zelto
