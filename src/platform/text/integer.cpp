/*
 * Reads digits into an unsigned magnitude and applies the sign last, so the most negative value
 * needs no separate path. SignedValue chains the two steps: DigitsValue admits up to 2^63, then
 * WithSign refuses 2^63 itself unless the number is negative.
 */
#include "platform/text/integer.h"

namespace lumivane::platform {

namespace {

// A value no base reaches for anything but a digit or a letter.
constexpr int kNotADigit = 99;

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return kNotADigit;
}

}  // namespace

// False covers both "+" and no sign; a second sign stays in the text.
bool TakeSign(std::string_view& text) {
  if (text.empty() || (text[0] != '+' && text[0] != '-')) return false;
  const bool negative = text[0] == '-';
  text.remove_prefix(1);
  return negative;
}

std::optional<std::uint64_t> DigitsValue(std::string_view digits, int base, std::uint64_t limit) {
  if (digits.empty()) return std::nullopt;
  const auto radix = static_cast<std::uint64_t>(base);
  std::uint64_t value = 0;
  for (char c : digits) {
    const int d = digitValue(c);
    if (d >= base) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(d);
    // Tested before multiplying, so nothing wraps: with limit 255 in base 10, value 25 accepts
    // digit 5 (250 / 10 is 25) but refuses 6 (249 / 10 is 24).
    if (digit > limit || value > (limit - digit) / radix) return std::nullopt;
    value = value * radix + digit;
  }
  return value;
}

std::optional<std::int64_t> WithSign(std::uint64_t magnitude, bool negative) {
  if (magnitude > (negative ? kSignedMagnitudeLimit : kSignedMagnitudeLimit - 1)) {
    return std::nullopt;
  }
  // Two's complement: the most negative value has no positive twin.
  return static_cast<std::int64_t>(negative ? 0 - magnitude : magnitude);
}

std::optional<std::int64_t> SignedValue(std::string_view digits, int base, bool negative) {
  const auto magnitude = DigitsValue(digits, base, kSignedMagnitudeLimit);
  if (!magnitude) return std::nullopt;
  return WithSign(*magnitude, negative);
}

}  // namespace lumivane::platform
