/*
 * Sends byte strings through a pipe to read_line and compares the lines that come back. One thread
 * writes the input in small pieces while the test's own thread reads until nullopt, so a line may
 * have to be joined from several reads. A second test uses a descriptor whose reads fail.
 */
#include "main/line_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zelto {
namespace {

// All lines of `input` as the reader hands them out.
std::vector<std::string> lines_of(const std::string& input) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // Writing needs a thread of its own: a pipe holds a limited amount, so writing the 200,000-byte
  // line before anyone reads would block. Closing the write end is what lets the reading loop
  // below see end of input and stop.
  std::thread writer([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      // Small writes, so that lines straddle reads.
      const std::size_t n = std::min<std::size_t>(rest.size(), 7);
      EXPECT_EQ(::write(fds[1], rest.data(), n), static_cast<ssize_t>(n));
      rest.remove_prefix(n);
    }
    ::close(fds[1]);
  });
  LineReader reader;
  reader.fd = fds[0];
  std::vector<std::string> lines;
  while (auto line = read_line(reader)) lines.push_back(*line);
  writer.join();
  ::close(fds[0]);
  return lines;
}

TEST(ReadLine, SplitsAndStripsLineEnds) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"a\n", {"a"}},
      {"a\r\nb\n", {"a", "b"}},
      {"last without newline", {"last without newline"}},
      {"\n\n", {"", ""}},
      {"a\r\r\n", {"a\r"}},
      {"cr alone at end\r", {"cr alone at end\r"}},
      {"x\ny\r", {"x", "y\r"}},
      {std::string(200000, 'z') + "\nq", {std::string(200000, 'z'), "q"}},
      {"a\n" + std::string(100000, 'y') + "\r\nb\r\n" + std::string(70000, 'w'),
       {"a", std::string(100000, 'y'), "b", std::string(70000, 'w')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 40));
    EXPECT_EQ(lines_of(c.input), c.lines);
  }
}

TEST(ReadLine, FailedReadEndsInput) {
  LineReader reader;
  reader.fd = ::open("/", O_RDONLY);  // reading a directory fails
  ASSERT_GE(reader.fd, 0);
  EXPECT_EQ(read_line(reader), std::nullopt);
  // A second call after the failure must give nullopt again.
  EXPECT_EQ(read_line(reader), std::nullopt);
  ::close(reader.fd);
}

}  // namespace
}  // namespace zelto
