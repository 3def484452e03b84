// Writing a string between double quotes with escapes. The writer is shared;
// what stays readable is each caller's own rule: JSON text escapes "<", ">",
// "&" and the line separators, the text log line escapes every character that
// is not printable, the flag parser's messages only what a terminal would hide.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace lumivane::platform {

// How an escaped character below U+0080 and an ill-formed UTF-8 byte are
// written. Both styles write \" \\ \b \f \n \r \t, and a character from
// U+0080 up that the rule does not keep as \uhhhh, or \Uhhhhhhhh above U+FFFF.
enum class QuoteEscapes {
  Json,  // \u00hh; an ill-formed byte becomes \ufffd
  C,     // also \a and \v; otherwise \xhh, an ill-formed byte too
};

// Which characters stand for themselves between the quotes. A double quote
// and a backslash never do, whatever the rule says.
struct QuoteRule {
  std::array<bool, 128> keptAscii;
  // Asked for each well-formed character from U+0080 up. A rule with Json
  // escapes keeps everything above U+FFFF: JSON has no \U escape.
  bool (*keepsWide)(char32_t c);
  QuoteEscapes escapes;
};

// The ASCII half of a rule, from a predicate on the 128 ASCII characters.
constexpr std::array<bool, 128> AsciiWhere(bool (*keep)(char c)) {
  std::array<bool, 128> kept{};
  for (int c = 0; c < 128; ++c) kept[c] = c != '"' && c != '\\' && keep(static_cast<char>(c));
  return kept;
}

// Appends `s` between double quotes, escaped by `rule`.
void AppendQuoted(std::string& out, std::string_view s, const QuoteRule& rule);

}  // namespace lumivane::platform
