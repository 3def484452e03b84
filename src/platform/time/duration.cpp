/*
 * Converts between duration text and signed nanosecond counts. ParseDuration takes the sign first,
 * then adds up number-and-unit pairs as an unsigned total, checking each step against 2^63 before
 * it can wrap, and lets WithSign make the final range decision. FormatDuration splits the
 * magnitude into units and leaves the decimal part to withFraction.
 */
#include "platform/time/duration.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "platform/text/integer.h"

namespace lumivane::platform {

namespace {

constexpr std::uint64_t kSecond = 1'000'000'000;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;

// Enough fraction digits for any nanosecond that a unit up to an hour can carry.
constexpr std::uint64_t kMaxFractionScale = 10'000'000'000'000'000'000u;

// A 128-bit intermediate keeps fraction × unit exact; the extension marker
// keeps -Wpedantic quiet about the type.
__extension__ using Wide = unsigned __int128;

struct Unit {
  std::string_view name;
  std::uint64_t nanoseconds;
};

constexpr std::array<Unit, 8> kUnits{{
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // micro sign
    {"\xCE\xBCs", 1'000},  // Greek small letter mu
    {"ms", 1'000'000},
    {"s", kSecond},
    {"m", kMinute},
    {"h", kHour},
}};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::uint64_t> unitNanoseconds(std::string_view name) {
  for (const Unit& u : kUnits) {
    if (u.name == name) return u.nanoseconds;
  }
  return std::nullopt;
}

// `value` / `unit` with the remainder as a decimal fraction, trailing zeros cut.
std::string withFraction(std::uint64_t value, std::uint64_t unit) {
  std::string out = fmt::format("{}", value / unit);
  std::uint64_t rest = value % unit;
  if (rest == 0) return out;
  int digits = 0;
  // Counts the zeros of `unit`, which must therefore be a power of ten.
  for (std::uint64_t u = unit; u > 1; u /= 10) ++digits;
  // Padding keeps the leading zeros: 1,050,000 ns in ms leaves 50000, padded to "050000" and cut
  // to "05", giving 1.05.
  std::string frac = fmt::format("{:0{}}", rest, digits);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return out + "." + frac;
}

}  // namespace

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  const bool negative = TakeSign(s);
  // Tested after the sign is gone, so "-0" and "+0" are zero as well.
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return std::nullopt;

  std::uint64_t total = 0;
  while (!s.empty()) {
    // Refuses a sign between pairs, as in "1h-5m".
    if (!isDigit(s[0]) && s[0] != '.') return std::nullopt;
    std::size_t i = 0;
    while (i < s.size() && isDigit(s[i])) ++i;
    const bool hasWhole = i > 0;
    std::uint64_t whole = 0;
    if (hasWhole) {
      const auto digits = DigitsValue(s.substr(0, i), 10, kSignedMagnitudeLimit);
      if (!digits) return std::nullopt;
      whole = *digits;
    }

    std::uint64_t fraction = 0;
    std::uint64_t scale = 1;
    bool hasFraction = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      const std::size_t start = i;
      while (i < s.size() && isDigit(s[i])) {
        // Digits past the scale limit only carry fractions of a nanosecond.
        if (scale < kMaxFractionScale) {
          fraction = fraction * 10 + static_cast<std::uint64_t>(s[i] - '0');
          // Stops at 10^19, which still fits 64 unsigned bits, as does the 19-digit fraction.
          scale *= 10;
        }
        ++i;
      }
      hasFraction = i > start;
    }
    // "1.s" and ".5s" pass; a dot with no digit on either side does not.
    if (!hasWhole && !hasFraction) return std::nullopt;

    std::size_t end = i;
    while (end < s.size() && !isDigit(s[end]) && s[end] != '.') ++end;
    // The name runs up to the next digit or dot, so a blank becomes part of it and matches no
    // unit.
    const auto unit = unitNanoseconds(s.substr(i, end - i));
    if (!unit) return std::nullopt;
    s.remove_prefix(end);

    // Dividing the limit avoids the overflow that multiplying first would risk.
    if (whole > kSignedMagnitudeLimit / *unit) return std::nullopt;
    std::uint64_t value = whole * *unit;
    // For 1.5h this is 5 × 3,600,000,000,000 / 10, or 30 minutes; the division drops what is below
    // a nanosecond.
    const Wide part = static_cast<Wide>(fraction) * *unit / scale;
    if (part > kSignedMagnitudeLimit - value) return std::nullopt;
    value += static_cast<std::uint64_t>(part);
    if (value > kSignedMagnitudeLimit - total) return std::nullopt;
    total += value;
  }
  // A total of exactly 2^63 survives only with a minus sign.
  const auto count = WithSign(total, negative);
  if (!count) return std::nullopt;
  return std::chrono::nanoseconds{*count};
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t count = d.count();
  if (count == 0) return "0s";
  const bool negative = count < 0;
  // Negated as unsigned, because the most negative count has no positive signed counterpart.
  const std::uint64_t u =
      negative ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  std::string out = negative ? "-" : "";
  if (u < 1'000) return out + fmt::format("{}ns", u);
  if (u < 1'000'000) return out + withFraction(u, 1'000) + "\xC2\xB5s";
  if (u < kSecond) return out + withFraction(u, 1'000'000) + "ms";
  const std::uint64_t hours = u / kHour;
  const std::uint64_t minutes = u % kHour / kMinute;
  // Once there are hours, zero minutes are written too: one hour gives "1h0m0s".
  if (hours > 0)
    out += fmt::format("{}h{}m", hours, minutes);
  else if (minutes > 0)
    out += fmt::format("{}m", minutes);
  return out + withFraction(u % kMinute, kSecond) + "s";
}

}  // namespace lumivane::platform
