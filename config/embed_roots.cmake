# Turns a PEM bundle into a C++ source holding it as one string literal set.
file(READ "${INPUT}" pem HEX)
string(LENGTH "${pem}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${pem}")
file(WRITE "${OUTPUT}" "// Generated from ${INPUT}; do not edit.\n#include <string_view>\nnamespace pellaro::build {\nnamespace { const unsigned char roots[] = {${bytes}0}; }\nstd::string_view trusted_roots_pem() { return {reinterpret_cast<const char*>(roots), ${byte_count}}; }\n}\n")
