// The inputs that the micro-benchmarks work on, shaped like what the
// desktop application and the sign-in page send.
#pragma once

#include <cstddef>
#include <string>

namespace zelto::bench {

inline constexpr std::size_t MIB = std::size_t{1024} * 1024;

// A state that passes the listener's check.
inline constexpr const char* STATE = "3f2b8c1e-9d4a-4e6f-b7c2-5a1d0e8f9c3b";

// A "start_desktop_oauth" request line as the application writes it,
// without its "\n".
std::string start_command_line();

// The credential object that the sign-in SDK returns, padded through its
// "idToken" to `size` bytes of JSON text.
std::string credential_json(std::size_t size);

// The page's posting to "/callback" of `size` bytes of JSON text:
// provider, state and a credential padded to fit.
std::string callback_body(std::size_t size);

// `size` bytes of UTF-8 text, four characters in every twenty-five outside
// ASCII (two-, three- and four-byte forms).
std::string mixed_utf8(std::size_t size);

}  // namespace zelto::bench
