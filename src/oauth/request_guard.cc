/*
 * Decides from the headers alone whether a request is admitted, and maps an admitted one to its
 * route by exact comparison; nothing is kept between calls.
 */
#include "oauth/request_guard.h"

namespace zelto {
namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      // Shifts only A to Z, so 'H' becomes 'h' whatever the locale.
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool request_passes_guard(std::span<const http::HeaderView> headers,
                          std::string_view host, std::string_view origin) {
  bool host_matches = false;
  for (const http::HeaderView& header : headers) {
    if (equals_ignoring_ascii_case(header.name, "Host")) {
      // Sticky: a wrong Host before or after a right one changes nothing.
      host_matches = host_matches || header.value == host;
    } else if (equals_ignoring_ascii_case(header.name, "Origin")) {
      // One differing Origin refuses at once, even after a matching Host.
      if (header.value != origin) return false;
    }
  }
  return host_matches;
}

Route route_for(std::string_view method, std::string_view target) {
  if (method == "GET" && target == "/") return Route::PAGE;
  if (method == "GET" && target == "/zelto-logo.png") return Route::LOGO;
  if (method == "POST" && target == "/callback") return Route::CALLBACK;
  return Route::NOT_FOUND;
}

}  // namespace zelto
