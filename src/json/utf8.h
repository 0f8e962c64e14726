// UTF-8 validation of raw bytes from outside the process.
#pragma once

#include <string_view>

namespace zelto {

// True when `bytes` is well-formed UTF-8 as RFC 3629 defines it: no
// overlong forms, no surrogates (U+D800..U+DFFF), nothing above U+10FFFF,
// no truncated sequence at the end. The empty text is valid.
// Pure; any thread.
bool is_valid_utf8(std::string_view bytes);

}  // namespace zelto
