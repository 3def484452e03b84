// Unicode letter case: upper-casing a text, and comparing a text with an
// ASCII name while ignoring letter case in the two ways this service needs. They differ on purpose
// and must not be merged:
//
// - By simple case mapping, as the router finds the route for a path typed in
//   another case: a character matches an ASCII one when the character itself,
//   its lower-case or its upper-case form is that ASCII character. Beyond the
//   ASCII letters, U+0130 lowers to "i", U+212A (Kelvin sign) lowers to "k",
//   U+0131 (dotless i) uppers to "I" and U+017F (long s) uppers to "S".
// - By simple case folding, as the status decoder matches a member's key:
//   both sides are folded and then compared. Only U+212A (to "k") and U+017F
//   (to "s") fold onto ASCII; U+0130 and U+0131 fold to themselves.
//
// So U+0130 matches "i" by mapping but nothing by folding, and the Kelvin sign
// matches only "k" by mapping but "k" and "K" by folding. In both, an
// ill-formed UTF-8 byte in `text` matches nothing.
#pragma once

#include <string>
#include <string_view>

namespace lumivane::platform {

// True when `text` has one character per byte of `ascii`, each matching it
// by simple case mapping.
bool EqualByCaseMapping(std::string_view text, std::string_view ascii);

// True when `text` has one character per byte of `ascii`, each equal to it
// after simple case folding of both.
bool EqualBySimpleFolding(std::string_view text, std::string_view ascii);

// `text` with every character replaced by its simple upper-case mapping
// ("\xC3\xA9t\xC3\xA9" becomes "\xC3\x89T\xC3\x89"; "\xC3\x9F" stays, having no
// one-character upper case). Ill-formed UTF-8 bytes are kept as they are.
std::string UpperBySimpleMapping(std::string_view text);

}  // namespace lumivane::platform
