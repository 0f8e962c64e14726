// The host channel: lines from standard input to replies, short of
// starting a session.
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>

#include "bench_inputs.h"
#include "main/command_loop.h"
#include "main/line_reader.h"
#include "main/request_reader.h"

namespace zelto::bench {
namespace {

// Splitting a file of command lines, 1 MiB in all, into lines.
void BM_ReadLines1MiB(benchmark::State& state) {
  const std::string line = start_command_line() + "\n";
  std::string input;
  while (input.size() + line.size() <= MIB) input += line;
  char path[] = "/tmp/zelto-bench-lines-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("cannot create a temporary file");
    return;
  }
  ::unlink(path);
  if (::write(fd, input.data(), input.size()) !=
      static_cast<ssize_t>(input.size())) {
    ::close(fd);
    state.SkipWithError("cannot write the temporary file");
    return;
  }
  for (auto _ : state) {
    ::lseek(fd, 0, SEEK_SET);
    LineReader reader;
    reader.fd = fd;
    std::size_t lines = 0;
    while (std::optional<std::string> got = read_line(reader)) {
      benchmark::DoNotOptimize(got->data());
      ++lines;
    }
    benchmark::DoNotOptimize(lines);
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(input.size()));
}
BENCHMARK(BM_ReadLines1MiB);

// The loop's two steps on one line, as the program takes them.
void reply_to(benchmark::State& state, const std::string& line) {
  for (auto _ : state) {
    Result<ParsedRequest> request = read_request(line);
    if (!request.ok()) {
      state.SkipWithError("the line got no reply");
      break;
    }
    Result<std::string> reply =
        reply_to_request(std::move(request).value(), start_desktop_oauth);
    if (!reply.ok()) {
      state.SkipWithError(reply.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(reply.value().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(line.size()));
}

void BM_ReplyToUnknownCommand(benchmark::State& state) {
  reply_to(state, R"({"id":7,"command":"stop_everything"})");
}
BENCHMARK(BM_ReplyToUnknownCommand);

// Every argument decoded; the state check then refuses it before any
// listener is opened.
void BM_ReplyToStartWithBadState(benchmark::State& state) {
  std::string line = start_command_line();
  line.replace(line.find(STATE), 36, "not-a-state");
  reply_to(state, line);
}
BENCHMARK(BM_ReplyToStartWithBadState);

// A command of 1 MiB whose bulk is a member that nothing reads.
void BM_ReplyToLine1MiB(benchmark::State& state) {
  std::string line = R"({"id":7,"command":"stop_everything","args":{"note":")";
  line.append(MIB - line.size() - 3, 'x');
  line += "\"}}";
  reply_to(state, line);
}
BENCHMARK(BM_ReplyToLine1MiB);

}  // namespace
}  // namespace zelto::bench
