/*
 * Copies kept ASCII in runs and stops at the first byte that needs a decision. An ASCII byte there
 * goes to escapeAscii; a higher one is decoded first, so keepsWide is asked only about well-formed
 * characters.
 */
#include "platform/text/quote.h"

#include "platform/text/hex.h"
#include "platform/text/utf8.h"

namespace lumivane::platform {

namespace {

// Characters with a short escape, and the letter after the backslash; the
// last two (\a, \v) only in the C style.
constexpr std::string_view kShortEscaped = "\"\\\b\f\n\r\t\a\v";
// Paired with kShortEscaped by index, so both must keep one order: newline and "n" are each at 4.
constexpr std::string_view kShortLetters = "\"\\bfnrtav";
constexpr std::size_t kJsonShortEscapes = 7;

void escapeAscii(std::string& out, unsigned char c, QuoteEscapes escapes) {
  const bool json = escapes == QuoteEscapes::Json;
  const std::size_t k = kShortEscaped.find(static_cast<char>(c));
  if (k != std::string_view::npos && (!json || k < kJsonShortEscapes)) {
    out.push_back('\\');
    out.push_back(kShortLetters[k]);
    return;
  }
  out += json ? "\\u00" : "\\x";
  AppendHex(out, c, 2);
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, const QuoteRule& rule) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Kept ASCII is copied in runs: most text is nothing else.
    std::size_t run = i;
    while (run < s.size()) {
      const auto b = static_cast<unsigned char>(s[run]);
      if (b >= 0x80 || !rule.keptAscii[b]) break;
      ++run;
    }
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      escapeAscii(out, c, rule.escapes);
      ++i;
      continue;
    }
    const Rune r = DecodeRune(s.substr(i));
    if (!r.valid) {
      if (rule.escapes == QuoteEscapes::Json) {
        out += "\\ufffd";
      } else {
        out += "\\x";
        AppendHex(out, c, 2);
      }
    } else if (rule.keepsWide(r.value)) {
      out.append(s.data() + i, r.size);
    } else if (r.value <= 0xFFFF) {
      out += "\\u";
      AppendHex(out, r.value, 4);
    } else {
      out += "\\U";
      AppendHex(out, r.value, 8);
    }
    // An ill-formed byte has size 1, so decoding resumes at the very next byte.
    i += r.size;
  }
  out.push_back('"');
}

}  // namespace lumivane::platform
