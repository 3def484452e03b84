// ASCII letter case and blanks, for protocol words, switch names, header
// values and log-level tags: texts whose letters are ASCII by definition.
// Every other byte, UTF-8 or not, passes through unchanged.
#pragma once

#include <string>
#include <string_view>

namespace lumivane::platform {

constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char AsciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);

// True when `a` and `b` are equal once their ASCII letters are lower-cased.
bool EqualAsciiCase(std::string_view a, std::string_view b);

// `s` without the blanks (space and horizontal tab) at either end.
std::string_view TrimBlanks(std::string_view s);

}  // namespace lumivane::platform
