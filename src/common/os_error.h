// The one spelling of an operating-system failure in a message: the
// system's own description, then " (os error N)" with the error's number.
#pragma once

#include <string>
#include <string_view>

namespace zelto {

// "<description> (os error <code>)". Any thread.
inline std::string os_error_text(std::string_view description, int code) {
  std::string text(description);
  text += " (os error ";
  text += std::to_string(code);
  text += ')';
  return text;
}

}  // namespace zelto
