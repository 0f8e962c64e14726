// The logo shown on the sign-in page, built into the program from
// assets/zelto-logo.png. Read-only for the life of the process; any thread.
#pragma once

#include <string_view>

namespace zelto {

// The PNG file's bytes, served for GET "/zelto-logo.png".
extern const std::string_view LOGO_PNG;

}  // namespace zelto
