/*
 * Turns numbers into hexadecimal digits and back, one nibble at a time.
 */
#include "platform/text/hex.h"

namespace lumivane::platform {

void AppendHex(std::string& out, std::uint32_t value, int digits, HexCase letters) {
  const char* alphabet = letters == HexCase::Lower ? "0123456789abcdef" : "0123456789ABCDEF";
  // Two digits shift by 4, then 0; `digits` must not exceed 8, where the shift would reach the
  // value's 32 bits.
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out.push_back(alphabet[(value >> shift) & 0xF]);
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace lumivane::platform
