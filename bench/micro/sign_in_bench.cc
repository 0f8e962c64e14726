// The sign-in side's pure work: decoding the callback's body, the event
// line of an accepted one, and rendering the page.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <benchmark/benchmark.h>

#include "bench_inputs.h"
#include "main/emit.h"
#include "oauth/callback_payload.h"
#include "oauth/sign_in_callback.h"
#include "oauth/sign_in_page.h"

namespace zelto::bench {
namespace {

// Decodes a callback body of state.range(0) bytes on each iteration and
// hands the payload to `use`.
template <typename Use>
void on_decoded_body(benchmark::State& state, Use use) {
  const std::string body =
      callback_body(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    Result<DesktopOAuthPayload> payload = decode_callback_payload(body);
    if (!payload.ok()) {
      state.SkipWithError(payload.error().c_str());
      break;
    }
    use(std::move(payload).value());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(body.size()));
}

void BM_DecodeCallbackPayload(benchmark::State& state) {
  on_decoded_body(state, [](DesktopOAuthPayload payload) {
    benchmark::DoNotOptimize(payload);
  });
}
BENCHMARK(BM_DecodeCallbackPayload)->Arg(1024)->Arg(std::int64_t{1024} * 1024);

// What an accepted callback does with its body between the HTTP layer and
// standard output: decoding it, which also holds it to UTF-8, the event,
// and its line as emit writes it.
void BM_CallbackBodyToEventLine(benchmark::State& state) {
  on_decoded_body(state, [](DesktopOAuthPayload payload) {
    Json event = Json::object();
    event["event"] = DESKTOP_OAUTH_EVENT;
    event["payload"] = payload_to_json(std::move(payload));
    const std::string line = message_line(event);
    benchmark::DoNotOptimize(line.data());
  });
}
BENCHMARK(BM_CallbackBodyToEventLine)
    ->Arg(1024)
    ->Arg(std::int64_t{1024} * 1024);

void BM_RenderSignInPage(benchmark::State& state) {
  const FirebaseClientConfig config{"AIzaSyD-example-key-0123456789abcdefghi",
                                    "example.firebaseapp.com",
                                    "example",
                                    "example.appspot.com",
                                    "1234567890",
                                    "1:1234567890:web:abcdef0123456789"};
  // The page as a session serves it: its own insertions around the fixed
  // template, which replies send piece by piece.
  std::size_t size = 0;
  for (auto _ : state) {
    std::shared_ptr<const ServedPage> page =
        render_sign_in_page("google", STATE, config);
    size = 0;
    for (const std::string_view piece : page->pieces) size += piece.size();
    benchmark::DoNotOptimize(page.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(size));
}
BENCHMARK(BM_RenderSignInPage);

}  // namespace
}  // namespace zelto::bench
