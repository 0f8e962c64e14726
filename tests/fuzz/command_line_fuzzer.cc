// Fuzzes the reading of the command channel: the input is what the desktop
// application writes to standard input. It goes through the line reader as
// the command loop reads it, and each line is judged as the loop judges it:
// a line that is not UTF-8 ends the input; a line that is exactly one JSON
// text within the nesting limit gets one reply; any other line gets none.
// The second reader in json_oracle.h says what each line should give.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "json/utf8.h"
#include "json_oracle.h"
#include "main/command_loop.h"
#include "main/line_reader.h"
#include "support/json_text.h"
#include "support/read_json.h"
#include "support/reply_to_line.h"

namespace zelto::fuzz {
namespace {

// Inputs are written to a pipe in one go before they are read back, so
// they must fit in its buffer (64 KiB on Linux unless made smaller).
constexpr std::size_t LARGEST_INPUT = 64 * 1024;

// The lines of `input` by the channel's rules, worked out without the line
// reader: split after each "\n", drop the "\n" and one "\r" before it; what
// follows the last "\n" is a last line unless it is empty.
std::vector<std::string> expected_lines(std::string_view input) {
  std::vector<std::string> lines;
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    if (end == std::string_view::npos) {
      lines.emplace_back(input);
      break;
    }
    std::string_view line = input.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    input.remove_prefix(end + 1);
  }
  return lines;
}

// The lines that read_line hands out for `input` arriving on a pipe whose
// writer then closes it.
std::vector<std::string> lines_read(std::string_view input) {
  int ends[2];
  FUZZ_CHECK(::pipe(ends) == 0);
  std::string_view rest = input;
  while (!rest.empty()) {
    const ssize_t written = ::write(ends[1], rest.data(), rest.size());
    FUZZ_CHECK(written > 0);
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  ::close(ends[1]);
  LineReader reader;
  reader.fd = ends[0];
  std::vector<std::string> lines;
  while (std::optional<std::string> line = read_line(reader)) {
    lines.push_back(std::move(*line));
  }
  ::close(ends[0]);
  return lines;
}

// Opens nothing: this target looks at reading, not at sessions.
StartOutcome start_nothing(std::string /*provider*/, std::string /*state*/,
                           FirebaseClientConfig /*config*/,
                           EventSink /*sink*/) {
  return ErrorReply{"no session in the fuzz target"};
}

// The member "id" of `request`, or null.
Json id_of(const Json& request) {
  if (!request.is_object()) return nullptr;
  const auto id = request.find("id");
  return id == request.end() ? Json(nullptr) : *id;
}

void check_line(const std::string& line) {
  const OracleReading expected = oracle_read(line, DEEPEST_NESTING + 1);
  const bool answered = expected.valid && expected.depth <= DEEPEST_NESTING;

  // The nesting limit holds for the text: a deep member that a later one
  // of the same name replaces still counts, though the value read is
  // shallower (`{"id":[0],"id":1}` is two deep and reads as one).
  Result<Json> request = read_json(line);
  FUZZ_CHECK(request.ok() == answered);
  if (request.ok()) {
    FUZZ_CHECK(value_depth(request.value()) <= expected.depth);
    FUZZ_CHECK(same_value(request.value(), expected.value));
  }

  const Result<std::optional<std::string>> outcome =
      reply_to_line(line, start_nothing);
  FUZZ_CHECK(outcome.ok());
  const std::optional<std::string>& text = outcome.value();
  FUZZ_CHECK(text.has_value() == answered);
  if (!text) return;
  // The reply reads back as the expected value, and is spelled as the
  // writer spells that value: the id, spelled without being built, too.
  const Result<Json> reply = read_json(*text);
  FUZZ_CHECK(reply.ok());
  FUZZ_CHECK(to_json_text(reply.value()) == *text);
  FUZZ_CHECK(reply.value().is_object() && reply.value().size() == 2);
  FUZZ_CHECK(reply.value().contains("id") && reply.value().contains("error"));
  FUZZ_CHECK(same_value(reply.value()["id"], id_of(expected.value)));
  FUZZ_CHECK(
      text->ends_with(",\"id\":" + to_json_text(id_of(expected.value)) + "}"));
}

}  // namespace
}  // namespace zelto::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace zelto::fuzz;
  if (size > LARGEST_INPUT) return -1;  // keeps it out of the corpus
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> lines = lines_read(input);
  FUZZ_CHECK(lines == expected_lines(input));
  for (const std::string& line : lines) {
    const bool utf8 = oracle_utf8(line);
    FUZZ_CHECK(zelto::is_valid_utf8(line) == utf8);
    if (!utf8) break;  // the loop stops reading here
    check_line(line);
  }
  return 0;
}
