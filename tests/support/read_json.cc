/*
 * Walks the text once with an event parser that feeds a builder, then moves the builder's finished
 * root out.
 */
#include "support/read_json.h"

#include <utility>

#include "json/json_builder.h"
#include "json/json_events.h"
#include "json/json_read.h"

namespace zelto {

Result<Json> read_json(std::string_view text) {
  JsonBuilder builder;
  const Result<Done> walked = parse_json_events(text, builder, MAX_JSON_DEPTH);
  if (!walked.ok()) return Failure{walked.error()};
  return std::move(builder.root);
}

}  // namespace zelto
