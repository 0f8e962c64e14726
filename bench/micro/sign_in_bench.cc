// The sign-in side's pure work: decoding the callback's body and rendering
// the page.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "bench_inputs.h"
#include "oauth/callback_payload.h"
#include "oauth/sign_in_page.h"

namespace zelto::bench {
namespace {

void BM_DecodeCallbackPayload(benchmark::State& state) {
  const std::string body =
      callback_body(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    Result<DesktopOAuthPayload> payload = decode_callback_payload(body);
    if (!payload.ok()) {
      state.SkipWithError(payload.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(payload.value());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_DecodeCallbackPayload)->Arg(1024)->Arg(std::int64_t{1024} * 1024);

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
