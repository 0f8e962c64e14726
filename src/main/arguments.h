// Decoding the arguments of a command.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "json/json_value.h"
#include "oauth/firebase_client_config.h"

namespace zelto {

inline constexpr std::string_view INVALID_FIREBASE_CONFIG =
    "Invalid Firebase configuration";

// The text of member `name` of `args` when `args` is an object and that
// member is a JSON string (an empty string included); otherwise the failure
// "Missing argument: " + name. Pure; any thread.
Result<std::string> string(const Json& args, std::string_view name);

// A configuration from an object with the six members as strings (further
// members ignored) or from an array of exactly six strings in declaration
// order; every other value fails with INVALID_FIREBASE_CONFIG. Pure.
Result<FirebaseClientConfig> decode_firebase_config(const Json& value);

}  // namespace zelto
