#include "main/line_reader.h"

#include <unistd.h>

#include <cerrno>

namespace zelto {

std::string_view strip_line_end(std::string_view line) {
  if (line.empty() || line.back() != '\n') return line;
  line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::optional<std::string> read_line(LineReader& reader) {
  constexpr std::size_t CHUNK = std::size_t{64} * 1024;
  std::size_t searched = reader.start;
  for (;;) {
    const std::size_t newline = reader.buffer.find('\n', searched);
    if (newline != std::string::npos) {
      std::string line(strip_line_end(
          std::string_view(reader.buffer)
              .substr(reader.start, newline + 1 - reader.start)));
      reader.start = newline + 1;
      return line;
    }
    if (reader.at_end) {
      if (reader.start == reader.buffer.size()) return std::nullopt;
      std::string line(
          strip_line_end(std::string_view(reader.buffer).substr(reader.start)));
      reader.start = reader.buffer.size();
      return line;
    }
    // Drop what was handed out before growing the buffer.
    reader.buffer.erase(0, reader.start);
    searched = reader.buffer.size();
    reader.start = 0;
    const std::size_t old_size = reader.buffer.size();
    reader.buffer.resize(old_size + CHUNK);
    ssize_t got;
    do {
      got = ::read(reader.fd, reader.buffer.data() + old_size, CHUNK);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      // A failed read ends the input at once; the partial line is dropped.
      reader.buffer.clear();
      reader.at_end = true;
      return std::nullopt;
    }
    reader.buffer.resize(old_size + static_cast<std::size_t>(got));
    if (got == 0) reader.at_end = true;
  }
}

}  // namespace zelto
