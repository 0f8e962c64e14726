// Reading standard input line by line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zelto {

// A buffered line reader over a file descriptor. Owned and used by one
// thread (the command loop's).
struct LineReader {
  int fd = 0;
  std::string buffer;     // bytes read and not yet handed out
  std::size_t start = 0;  // where the next line begins in `buffer`
  bool at_end = false;    // end of input or a failed read was seen
};

// Returns the next line without its "\n" and without one "\r" before it.
// At end of input any remaining bytes form a last line. Returns nullopt at
// end of input and when a read fails (an interrupted read is repeated).
// There is no limit on the length of a line, and a long one is handed out
// without a copy: the caller then holds the only one.
std::optional<std::string> read_line(LineReader& reader);

// Strips one trailing "\n" and then one "\r" before it, if there is one.
std::string_view strip_line_end(std::string_view line);

}  // namespace zelto
