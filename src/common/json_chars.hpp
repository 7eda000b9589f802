#pragma once
// Character helpers shared by the strict JSON reader and the JSON5 reader.

#include "common/utf8.hpp"  // their UTF-8 checks and encoding

namespace yelt::json::detail {

// The value of a hexadecimal digit, or -1 for any other character.
inline int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace yelt::json::detail
