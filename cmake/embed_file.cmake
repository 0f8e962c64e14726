# Turns a binary file into a C++ source that defines it as a constant.
# Arguments: INPUT (the file), OUTPUT (the .cc to write), SYMBOL (the
# std::string_view to define in namespace zelto), HEADER (its declaration).
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
# Break the initializer into lines of 16 bytes so compilers and editors cope.
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}" "// Generated from ${INPUT}; do not edit.
#include \"${HEADER}\"

namespace zelto {
namespace {
constexpr char BYTES[${size}] = {
${bytes}
};
}  // namespace

constinit const std::string_view ${SYMBOL}{BYTES, sizeof BYTES};

}  // namespace zelto
")
