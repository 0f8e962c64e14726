/*
 * Joins a page's pieces in two passes, the first summing their sizes so that the appends fit one
 * reservation.
 */
#include "support/served_page_text.h"

#include <cstddef>
#include <string_view>

namespace zelto {

std::string served_page_text(const ServedPage& page) {
  std::size_t size = 0;
  for (const std::string_view piece : page.pieces) size += piece.size();
  std::string text;
  text.reserve(size);
  for (const std::string_view piece : page.pieces) text.append(piece);
  return text;
}

}  // namespace zelto
