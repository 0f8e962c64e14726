// A served page as the browser receives it, in one text, for the tests
// that compare it. The program never joins it: replies send the pieces.
// Test code only.
#pragma once

#include <string>

#include "oauth/sign_in_page.h"

namespace zelto {

// The page's pieces joined in order; the caller owns the text. Any thread.
std::string served_page_text(const ServedPage& page);

}  // namespace zelto
