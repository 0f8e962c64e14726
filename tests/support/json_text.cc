/*
 * Gives write_json an empty string to fill and returns it.
 */
#include "support/json_text.h"

#include "json/json_write.h"

namespace zelto {

std::string to_json_text(const Json& value) {
  std::string out;
  write_json(value, out);
  return out;
}

}  // namespace zelto
