#include "platform/text/case.h"

#include <algorithm>
#include <cstdint>

#include "platform/text/ascii.h"
#include "platform/text/utf8.h"

namespace lumivane::platform {

namespace {

struct UpperRun {
  std::uint32_t first;
  std::uint32_t last;
  std::int32_t offset;
  std::uint32_t step;
};

#include "platform/text/upper_table.inc"

char32_t upper(char32_t c) {
  if (c < 0x80) return static_cast<char32_t>(AsciiUpper(static_cast<char>(c)));
  // First run whose last code point is at least c.
  const auto* it = std::lower_bound(std::begin(kUpperRuns), std::end(kUpperRuns), c,
                                    [](const UpperRun& r, char32_t v) { return r.last < v; });
  if (it == std::end(kUpperRuns) || c < it->first || (c - it->first) % it->step != 0) return c;
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + it->offset);
}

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

std::string UpperBySimpleMapping(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Rune r = DecodeRune(text.substr(i));
    if (r.valid) {
      AppendUtf8(out, upper(r.value));
    } else {
      out.append(text.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

bool EqualByCaseMapping(std::string_view text, std::string_view ascii) {
  return equalEach(text, ascii, mapsTo);
}

bool EqualBySimpleFolding(std::string_view text, std::string_view ascii) {
  return equalEach(text, ascii, [](char32_t c, char a) {
    return fold(c) == fold(static_cast<unsigned char>(a));
  });
}

}  // namespace lumivane::platform
