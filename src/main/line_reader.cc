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

namespace {

constexpr std::size_t CHUNK = std::size_t{64} * 1024;

// Hands out the bytes from reader.start up to `end` as a line. A long line
// takes the buffer itself with it, and the few bytes read past its end move
// to a new buffer, so that the line is never held twice; a short one is
// copied out and the buffer kept.
std::string take_line(LineReader& reader, std::size_t end) {
  if (end - reader.start < CHUNK) {
    std::string line(
        strip_line_end(std::string_view(reader.buffer)
                           .substr(reader.start, end - reader.start)));
    reader.start = end;
    return line;
  }
  reader.buffer.erase(0, reader.start);
  end -= reader.start;
  reader.start = 0;
  std::string rest = reader.buffer.substr(end);
  reader.buffer.resize(
      strip_line_end(std::string_view(reader.buffer).substr(0, end)).size());
  std::string line = std::move(reader.buffer);
  reader.buffer = std::move(rest);
  return line;
}

}  // namespace

std::optional<std::string> read_line(LineReader& reader) {
  std::size_t searched = reader.start;
  for (;;) {
    const std::size_t newline = reader.buffer.find('\n', searched);
    if (newline != std::string::npos) return take_line(reader, newline + 1);
    if (reader.at_end) {
      if (reader.start == reader.buffer.size()) return std::nullopt;
      return take_line(reader, reader.buffer.size());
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
