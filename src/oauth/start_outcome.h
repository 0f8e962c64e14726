// What a request to start a sign-in comes to: a URL to answer with, an
// error text to answer with, or an end of the process. Each of the three is
// a record of its own, so a routine says which one it means by name: an
// error reply cannot turn into an end of the process, or back, by a
// missing wrapper.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace zelto {

// Answer with this "result": the session's sign-in URL.
struct SignInUrl {
  std::string url;
};

// Answer with this "error": the text goes into the reply unchanged.
struct ErrorReply {
  std::string message;
};

// Answer nothing: the process must end, and `reason` says why (for
// standard error, never for the application).
struct StopProcess {
  std::string reason;
};

// Exactly one of the three, owned by its holder and handed on by value.
struct [[nodiscard]] StartOutcome {
  std::variant<SignInUrl, ErrorReply, StopProcess> outcome;

  StartOutcome(SignInUrl url) : outcome(std::move(url)) {}
  StartOutcome(ErrorReply reply) : outcome(std::move(reply)) {}
  StartOutcome(StopProcess stop) : outcome(std::move(stop)) {}
};

}  // namespace zelto
