#include "json/json_read.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zelto {

namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// Builds the value from nlohmann's SAX events. nlohmann's own parse() has
// no nesting limit and its DOM builder grows without bound, so the value is
// built here on an explicit stack of the open arrays and objects, and the
// level past MAX_JSON_DEPTH stops the parse before anything of it is made.
// nlohmann's SAX parser itself keeps its nesting on a heap stack of bits
// and does not recurse.
struct ReadHandler {
  Json root;
  std::vector<Json*> open;  // open arrays and objects, innermost last
  Json* member = nullptr;   // the member of open.back() named by the last key
  std::string failure;

  // Stores `value` where the next value goes and returns where it went.
  Json* place(Json value) {
    if (open.empty()) {
      root = std::move(value);
      return &root;
    }
    Json& parent = *open.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    // A repeated name reaches the same map entry: the last value stays.
    *member = std::move(value);
    return member;
  }

  bool start(Json empty) {
    if (open.size() >= MAX_JSON_DEPTH) {
      failure = "Nesting deeper than 127 levels";
      return false;
    }
    open.push_back(place(std::move(empty)));
    return true;
  }

  bool end() {
    open.pop_back();
    return true;
  }

  bool value(Json scalar) {
    place(std::move(scalar));
    return true;
  }

  // The SAX interface of nlohmann::json.
  bool null() { return value(nullptr); }
  bool boolean(bool scalar) { return value(scalar); }
  bool number_integer(std::int64_t number) { return value(number); }
  bool number_unsigned(std::uint64_t number) { return value(number); }
  bool number_float(double number, const std::string& /*text*/) {
    return value(number);
  }
  bool string(std::string& text) { return value(std::move(text)); }
  bool binary(Json::binary_t& /*value*/) {
    failure = "Binary value";  // never sent by the JSON text parser
    return false;
  }
  bool start_object(std::size_t /*size*/) { return start(Json::object()); }
  bool key(std::string& name) {
    member = &(*open.back())[std::move(name)];
    return true;
  }
  bool end_object() { return end(); }
  bool start_array(std::size_t /*size*/) { return start(Json::array()); }
  bool end_array() { return end(); }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const Json::exception& error) {
    failure = std::string("Invalid JSON: ") + error.what();
    return false;
  }
};

}  // namespace

Result<Json> read_json(std::string_view text) {
  // nlohmann's lexer silently skips a leading byte order mark, and takes a
  // NUL byte for the end of the input, so "{}\0x" would pass. A NUL byte
  // is never part of a JSON text: not white space outside strings, a raw
  // control character inside them.
  if (text.starts_with(BYTE_ORDER_MARK)) {
    return Failure{"Byte order mark before the value"};
  }
  if (text.find('\0') != std::string_view::npos) {
    return Failure{"NUL byte in the text"};
  }
  ReadHandler handler;
  const bool parsed = Json::sax_parse(text.data(), text.data() + text.size(),
                                      &handler, Json::input_format_t::json,
                                      /*strict=*/true);
  if (!parsed) return Failure{std::move(handler.failure)};
  return std::move(handler.root);
}

}  // namespace zelto
