/*
 * Converts between UTF-8 bytes and code points. DecodeRune picks the sequence length from the lead
 * byte, checks the continuation bytes and then the second byte's range, and only then assembles
 * the bits. AppendUtf8 goes the other way and checks nothing, so surrogates and values above
 * U+10FFFF must be kept out by its caller.
 */
#include "platform/text/utf8.h"

#include <string>

namespace lumivane::platform {

Rune DecodeRune(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1, true};
  // Only one byte is given up, so a good character right after a broken sequence is still found.
  const Rune bad{0xFFFD, 1, false};
  // The bounds test comes first, so a sequence cut off by the end of the text reads nothing beyond
  // it.
  const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 could only start overlong forms. For C3 A9, 3 << 6 | 0x29 gives U+00E9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return bad;
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(1) & 0x3F)), 2, true};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return bad;
    const unsigned char c1 = b(1);
    if (c0 == 0xE0 && c1 < 0xA0) return bad;   // overlong
    if (c0 == 0xED && c1 >= 0xA0) return bad;  // surrogate
    return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (b(2) & 0x3F)), 3,
            true};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return bad;
    const unsigned char c1 = b(1);
    if (c0 == 0xF0 && c1 < 0x90) return bad;   // overlong
    if (c0 == 0xF4 && c1 >= 0x90) return bad;  // above U+10FFFF
    return {static_cast<char32_t>(((c0 & 0x07) << 18) | ((c1 & 0x3F) << 12) | ((b(2) & 0x3F) << 6) |
                                  (b(3) & 0x3F)),
            4, true};
  }
  return bad;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace lumivane::platform
