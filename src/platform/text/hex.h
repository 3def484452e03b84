// Hexadecimal digits, both ways: writing a value as a fixed number of digits
// (escapes in quoted text, percent-encoding) and reading one digit back.
#pragma once

#include <cstdint>
#include <string>

namespace lumivane::platform {

enum class HexCase { Lower, Upper };

// Appends the low `digits` hexadecimal digits of `value`, most significant first.
void AppendHex(std::string& out, std::uint32_t value, int digits, HexCase letters = HexCase::Lower);

// The value of one hexadecimal digit of either case; -1 for any other character.
int HexValue(char c);

}  // namespace lumivane::platform
