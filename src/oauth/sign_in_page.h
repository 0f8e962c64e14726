// The sign-in page that a session serves at "/".
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "oauth/firebase_client_config.h"

namespace zelto {

// The page in four pieces around its three insertions: the provider, the
// state and the configuration, each a JSON text that the page's script
// reads as a literal. Piece 1 is "; const state=", piece 2 "; const config=".
extern const std::array<std::string_view, 4> SIGN_IN_PAGE_TEMPLATE;

// The configuration as a compact JSON object with its six members in
// declaration order (not sorted by name).
std::string firebase_config_text(const FirebaseClientConfig& config);

// One session's page as it is served: the template's fixed pieces around
// this session's own insertions, so that a session holds a few hundred
// bytes of its own rather than a whole copy of the page. `pieces` point
// into `insertions` and into the template, so the record can be neither
// copied nor moved: it is built in place and shared through a pointer to
// const.
struct ServedPage {
  ServedPage() = default;
  ServedPage(const ServedPage&) = delete;
  ServedPage& operator=(const ServedPage&) = delete;

  std::string insertions;
  std::array<std::string_view, 7> pieces;
};

// The page for one session, as served. `provider` and `state` are already
// validated; `config` is only read. Pure; any thread.
std::shared_ptr<const ServedPage> render_sign_in_page(
    std::string_view provider, std::string_view state,
    const FirebaseClientConfig& config);

}  // namespace zelto
