// UTF-8 decoding one character at a time, strict: overlong forms, surrogates
// and values above U+10FFFF are ill-formed. Every caller that meets text of
// unknown origin (log lines, JSON strings, request paths, message keys) uses
// this one decoder; it reports an ill-formed byte and each caller decides what
// that byte becomes (escaped, replaced, or a mismatch).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumivane::platform {

struct Rune {
  char32_t value;    // the character, meaningless when !valid
  std::size_t size;  // bytes consumed: 1 for an ill-formed byte
  bool valid;
};

// Decodes the character at the start of `s`, which must not be empty.
Rune DecodeRune(std::string_view s);

// Appends `c` encoded as UTF-8.
void AppendUtf8(std::string& out, char32_t c);

}  // namespace lumivane::platform
