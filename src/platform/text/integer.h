// Whole numbers written as text: digits of a base read against a limit, and
// a sign given to a magnitude within the signed 64-bit range, neither ever
// overflowing on the way. What stands around the digits (prefixes,
// underscores, units, blanks) is each reader's own rule; this is the part
// they share.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace lumivane::platform {

// 2^63, the magnitude of the most negative signed 64-bit value; positive
// values stop one below it.
inline constexpr std::uint64_t kSignedMagnitudeLimit = std::uint64_t{1} << 63;

// Takes one leading "+" or "-" off `text`; true when it was "-".
bool TakeSign(std::string_view& text);

// The value of `digits` in `base` (2 to 36; past 9 the letters, of either
// case), when there is at least one digit, every character is a digit of
// `base` and the value is no larger than `limit`.
std::optional<std::uint64_t> DigitsValue(std::string_view digits, int base, std::uint64_t limit);

// `magnitude` with its sign, when that fits a signed 64-bit integer: from
// -2^63 up to 2^63 - 1.
std::optional<std::int64_t> WithSign(std::uint64_t magnitude, bool negative);

// Digits of `base` as above, with a sign, when the value fits a signed
// 64-bit integer.
std::optional<std::int64_t> SignedValue(std::string_view digits, int base, bool negative);

}  // namespace lumivane::platform
