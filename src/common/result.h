// Result: the one way a routine reports that it could not do its job.
//
// A Result holds either the routine's value or a Failure with a
// human-readable message. Nothing in this program throws as an error
// channel; foreign errors become a Failure's text at one boundary.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace zelto {

struct Failure {
  std::string message;
};

// Value of a routine that has nothing to return on success.
struct Done {};

template <typename T>
struct [[nodiscard]] Result {
  std::variant<T, Failure> outcome;

  Result(T value) : outcome(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure)
      : outcome(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return outcome.index() == 0; }
  T& value() & { return std::get<0>(outcome); }
  const T& value() const& { return std::get<0>(outcome); }
  T&& value() && { return std::get<0>(std::move(outcome)); }
  const std::string& error() const { return std::get<1>(outcome).message; }
};

}  // namespace zelto
