// Which requests a session's listener admits, and where they go.
#pragma once

#include <span>
#include <string_view>

#include "http/server.h"

namespace zelto {

// True when at least one "Host" header (name in any letter case) equals
// `host` byte for byte and every "Origin" header equals `origin` byte for
// byte (none at all passes). A request without headers is refused. Pure.
bool request_passes_guard(std::span<const http::HeaderView> headers,
                          std::string_view host, std::string_view origin);

enum class Route { PAGE, LOGO, CALLBACK, NOT_FOUND };

// The route of a request that passed the guard: method and target must
// match exactly, query string included. Pure.
Route route_for(std::string_view method, std::string_view target);

}  // namespace zelto
