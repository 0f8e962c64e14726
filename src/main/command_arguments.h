// The members of "args" that "start_desktop_oauth" reads, in one table: the
// request reader holds these and no others, and the loop's decoding names
// them only through `start_argument`, so that an argument the one reads
// and the other drops cannot compile.
#pragma once

#include <array>
#include <string_view>

namespace zelto {

// What an argument must be for the loop to accept it; any other kind is
// held as null, which the loop refuses alike.
enum class ArgumentKind {
  TEXT,    // a JSON string
  CONFIG,  // an object or an array (oauth/firebase_client_config.h's fields)
};

struct CommandArgument {
  std::string_view name;
  ArgumentKind kind;
};

inline constexpr std::array<CommandArgument, 3> START_DESKTOP_OAUTH_ARGUMENTS =
    {{
        {"provider", ArgumentKind::TEXT},
        {"state", ArgumentKind::TEXT},
        {"firebaseConfig", ArgumentKind::CONFIG},
    }};

// `name` when the table holds it; any other name fails to compile.
consteval std::string_view start_argument(std::string_view name) {
  for (const CommandArgument& argument : START_DESKTOP_OAUTH_ARGUMENTS) {
    if (argument.name == name) return argument.name;
  }
  throw "not an argument of START_DESKTOP_OAUTH_ARGUMENTS";
}

}  // namespace zelto
