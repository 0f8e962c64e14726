// The Firebase web app configuration that a sign-in page is rendered with.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace zelto {

// Six texts, in this declaration order; the page writes them in this order.
// Owned by whoever holds the record; handed on by value.
struct FirebaseClientConfig {
  std::string apiKey;
  std::string authDomain;
  std::string projectId;
  std::string storageBucket;
  std::string messagingSenderId;
  std::string appId;
};

// One field of the configuration: its member name in JSON and in the page,
// and where the record holds it.
struct FirebaseClientConfigField {
  std::string_view name;
  std::string FirebaseClientConfig::*text;
};

// The six fields in declaration order: the one table that the decoder, the
// request reader and the page all go by.
inline constexpr std::array<FirebaseClientConfigField, 6>
    FIREBASE_CONFIG_FIELDS{{
        {"apiKey", &FirebaseClientConfig::apiKey},
        {"authDomain", &FirebaseClientConfig::authDomain},
        {"projectId", &FirebaseClientConfig::projectId},
        {"storageBucket", &FirebaseClientConfig::storageBucket},
        {"messagingSenderId", &FirebaseClientConfig::messagingSenderId},
        {"appId", &FirebaseClientConfig::appId},
    }};

}  // namespace zelto
