// UTF-8 decoding one character at a time, strict: overlong forms, surrogates
// and values above U+10FFFF are ill-formed. The JSON writer and the text log
// line both replace or escape ill-formed bytes one by one, so a decoder that
// reports "one bad byte" is what both need.
#pragma once

#include <cstddef>
#include <string_view>

namespace lumivane::platform {

struct Rune {
  char32_t value;  // the character, meaningless when !valid
  std::size_t size;  // bytes consumed: 1 for an ill-formed byte
  bool valid;
};

// Decodes the character at the start of `s`, which must not be empty.
Rune DecodeRune(std::string_view s);

// Appends `c` encoded as UTF-8.
void AppendUtf8(std::string& out, char32_t c);

}  // namespace lumivane::platform
