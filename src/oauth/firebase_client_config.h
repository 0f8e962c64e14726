// The Firebase web app configuration that a sign-in page is rendered with.
#pragma once

#include <string>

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

}  // namespace zelto
