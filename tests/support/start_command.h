// The start_desktop_oauth command as the tests write it, and the port read
// from its reply, for the process tests and the hostile-client tool. Test
// code only; pure text, callable on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelto {

// A state that passes the listener's check (lower-case UUID form).
inline constexpr std::string_view STATE =
    "0f5c2a1e-7b3d-4c8e-9a6f-1d2e3f4a5b6c";

// "firebaseConfig" of the usual request: the six fields, not in declaration
// order, plus a member that the program ignores.
inline constexpr std::string_view CONFIG_REQUEST =
    R"({"appId":"1:1234:web:abcd","projectId":"zelto-test",)"
    R"("messagingSenderId":"1234","extra":[1,{"x":null}],)"
    R"("storageBucket":"zelto-test.appspot.com","apiKey":"key-1",)"
    R"("authDomain":"zelto-test.firebaseapp.com"})";
// The same configuration as the page writes it: declaration order.
inline constexpr std::string_view CONFIG_PAGE =
    R"({"apiKey":"key-1","authDomain":"zelto-test.firebaseapp.com",)"
    R"("projectId":"zelto-test","storageBucket":"zelto-test.appspot.com",)"
    R"("messagingSenderId":"1234","appId":"1:1234:web:abcd"})";

// A "start_desktop_oauth" request line, "\n" included; `id` and
// `config_json` are JSON texts, provider and state plain texts written as
// JSON strings (they must need no escapes).
std::string start_request(std::string_view id, std::string_view provider,
                          std::string_view state, std::string_view config_json);

// The port of a success reply `{"id":<id_json>,"result":"http://localhost:
// <port>/"}` with the port in decimal without leading zeros; nullopt for
// any other line.
std::optional<std::uint16_t> port_of_reply(std::string_view line,
                                           std::string_view id_json);

}  // namespace zelto
