// Reading and writing JSON text, and the UTF-8 check of raw input.
#include <cstddef>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_inputs.h"
#include "json/utf8.h"
#include "main/emit.h"
#include "support/read_json.h"

namespace zelto::bench {
namespace {

void read_text(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    Result<Json> value = read_json(text);
    if (!value.ok()) {
      state.SkipWithError(value.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(value.value());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

void BM_ReadCommandLine(benchmark::State& state) {
  read_text(state, start_command_line());
}
BENCHMARK(BM_ReadCommandLine);

// The whole body as a value, as a generic reader would hold it.
void BM_ReadCallbackBody1MiB(benchmark::State& state) {
  read_text(state, callback_body(MIB));
}
BENCHMARK(BM_ReadCallbackBody1MiB);

// The event line of an accepted 1 MiB callback: what emit writes.
void BM_WriteCredential1MiB(benchmark::State& state) {
  Result<Json> credential = read_json(credential_json(MIB));
  if (!credential.ok()) {
    state.SkipWithError(credential.error().c_str());
    return;
  }
  Json event = Json::object();
  event["event"] = "desktop-oauth-callback";
  event["payload"] = Json::object();
  event["payload"]["credential"] = std::move(credential).value();
  event["payload"]["provider"] = "google";
  event["payload"]["state"] = STATE;
  std::size_t written = 0;
  for (auto _ : state) {
    const std::string line = message_line(event);
    written = line.size();
    benchmark::DoNotOptimize(line.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(written));
}
BENCHMARK(BM_WriteCredential1MiB);

void check_utf8(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    const bool valid = is_valid_utf8(text);
    if (!valid) {
      state.SkipWithError("the sample is not valid UTF-8");
      break;
    }
    benchmark::DoNotOptimize(valid);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

void BM_CheckUtf8Ascii1MiB(benchmark::State& state) {
  check_utf8(state, callback_body(MIB));
}
BENCHMARK(BM_CheckUtf8Ascii1MiB);

void BM_CheckUtf8Mixed1MiB(benchmark::State& state) {
  check_utf8(state, mixed_utf8(MIB));
}
BENCHMARK(BM_CheckUtf8Mixed1MiB);

}  // namespace
}  // namespace zelto::bench
