// Fuzzes the decoding of the body that the sign-in page posts: the input is
// the body. The callback leaves the UTF-8 check to the decoding, which must
// refuse every body that is not UTF-8, and accept exactly the bodies that
// the payload rules accept, as worked out here from the oracle's reading, with
// the same provider, state and credential; and the event made from an accepted
// payload must be one compact line that reads back as itself.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "json/utf8.h"
#include "json_oracle.h"
#include "oauth/callback_payload.h"
#include "support/json_text.h"

namespace zelto::fuzz {
namespace {

// The record's own object or array is the first level.
constexpr std::size_t DEEPEST_CREDENTIAL = DEEPEST_NESTING - 1;

// The payload that the rules take from `reading`, if any: an object with
// "provider" and "state" strings and a "credential", each exactly once,
// other members skipped whatever their depth; or an array of exactly
// provider, state and credential. The credential nests at most
// DEEPEST_CREDENTIAL levels.
std::optional<DesktopOAuthPayload> expected_payload(
    const OracleReading& reading) {
  if (!reading.valid) return std::nullopt;
  const Json& record = reading.value;
  const Json* provider = nullptr;
  const Json* state = nullptr;
  const Json* credential = nullptr;
  std::size_t credential_depth = 0;
  if (record.is_object()) {
    int providers = 0;
    int states = 0;
    int credentials = 0;
    for (const auto& [name, depth] : reading.children) {
      if (name == "provider") ++providers;
      if (name == "state") ++states;
      if (name == "credential") {
        ++credentials;
        credential_depth = depth;
      }
    }
    if (providers != 1 || states != 1 || credentials != 1) return std::nullopt;
    provider = &record["provider"];
    state = &record["state"];
    credential = &record["credential"];
  } else if (record.is_array()) {
    if (reading.children.size() != 3) return std::nullopt;
    provider = &record[0];
    state = &record[1];
    credential = &record[2];
    credential_depth = reading.children[2].second;
  } else {
    return std::nullopt;
  }
  if (!provider->is_string() || !state->is_string()) return std::nullopt;
  if (credential_depth > DEEPEST_CREDENTIAL) return std::nullopt;
  return DesktopOAuthPayload{provider->get<std::string>(),
                             state->get<std::string>(), *credential};
}

}  // namespace
}  // namespace zelto::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace zelto;
  using namespace zelto::fuzz;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const bool utf8 = oracle_utf8(body);
  FUZZ_CHECK(is_valid_utf8(body) == utf8);
  Result<DesktopOAuthPayload> decoded = decode_callback_payload(body);
  if (!utf8) {
    FUZZ_CHECK(!decoded.ok());
    return 0;
  }
  // Deep enough to hold any credential that may be accepted.
  const OracleReading reading = oracle_read(body, DEEPEST_NESTING + 1);
  const std::optional<DesktopOAuthPayload> expected = expected_payload(reading);
  FUZZ_CHECK(decoded.ok() == expected.has_value());
  if (!decoded.ok()) return 0;
  DesktopOAuthPayload& payload = decoded.value();
  FUZZ_CHECK(payload.provider == expected->provider);
  FUZZ_CHECK(payload.state == expected->state);
  FUZZ_CHECK(same_value(payload.credential, expected->credential));

  Json event = Json::object();
  event["event"] = "desktop-oauth-callback";
  event["payload"] = payload_to_json(std::move(payload));
  const Json& fields = event["payload"];
  FUZZ_CHECK(fields.size() == 3);
  FUZZ_CHECK(same_value(fields["credential"], expected->credential));
  FUZZ_CHECK(fields["provider"] == expected->provider);
  FUZZ_CHECK(fields["state"] == expected->state);

  // The event line. It nests two levels deeper than the credential, which
  // may take it past the reader's limit, so the oracle reads it back.
  const std::string line = to_json_text(event);
  FUZZ_CHECK(line.find('\n') == std::string::npos);
  FUZZ_CHECK(line.starts_with(
      R"({"event":"desktop-oauth-callback","payload":{"credential":)"));
  const OracleReading back = oracle_read(line, DEEPEST_NESTING + 2);
  FUZZ_CHECK(back.valid && same_value(back.value, event));
  return 0;
}
