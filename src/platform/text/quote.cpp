#include "platform/text/quote.h"

#include "platform/text/hex.h"
#include "platform/text/utf8.h"

namespace lumivane::platform {

namespace {

void escapeAscii(std::string& out, unsigned char c, QuoteEscapes escapes) {
  const bool json = escapes == QuoteEscapes::Json;
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\a':
      if (!json) return void(out += "\\a");
      break;
    case '\v':
      if (!json) return void(out += "\\v");
      break;
    default:
      break;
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
    i += r.size;
  }
  out.push_back('"');
}

}  // namespace lumivane::platform
