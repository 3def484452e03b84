#include "platform/text/case.h"

#include "platform/text/utf8.h"

namespace lumivane::platform {

namespace {

bool mapsTo(char32_t c, char a) {
  const auto rc = static_cast<unsigned char>(a);
  if (c == rc) return true;
  if (c < 0x80) {
    const char32_t lower = (c >= 'A' && c <= 'Z') ? c + 32 : c;
    const char32_t upper = (c >= 'a' && c <= 'z') ? c - 32 : c;
    return lower == rc || upper == rc;
  }
  switch (c) {
    case 0x0130:
      return rc == 'i';
    case 0x212A:
      return rc == 'k';
    case 0x0131:
      return rc == 'I';
    case 0x017F:
      return rc == 'S';
    default:
      return false;
  }
}

// Simple case folding, reduced to what can equal an ASCII character: every
// code point not named here folds to itself, which no ASCII byte can equal.
char32_t fold(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A' + 'a';
  if (c == 0x212A) return 'k';
  if (c == 0x017F) return 's';
  return c;
}

// Walks `text` one character per byte of `ascii`, asking `same` for each pair.
template <typename Same>
bool equalEach(std::string_view text, std::string_view ascii, Same same) {
  std::size_t i = 0;
  for (const char a : ascii) {
    if (i >= text.size()) return false;
    const Rune r = DecodeRune(text.substr(i));
    if (!r.valid || !same(r.value, a)) return false;
    i += r.size;
  }
  return i == text.size();
}

}  // namespace

bool EqualByCaseMapping(std::string_view text, std::string_view ascii) {
  return equalEach(text, ascii, mapsTo);
}

bool EqualBySimpleFolding(std::string_view text, std::string_view ascii) {
  return equalEach(text, ascii, [](char32_t c, char a) {
    return fold(c) == fold(static_cast<unsigned char>(a));
  });
}

}  // namespace lumivane::platform
