/*
 * Resolve turns a scalar node's tag and text into a Scalar, and WholeNumber later reduces that
 * result to a signed 64-bit integer. Untagged plain text goes through resolvePlain, which tries a
 * table of fixed spellings first, then timestamps, signed integers, unsigned integers and floats,
 * and settles on a string when none fits. Text under an explicit standard tag takes the same path,
 * and the type found is then compared with the type asked for. WholeNumber goes back to the node's
 * text for floats, so it must be given the same node that the Scalar was resolved from.
 */
#include "platform/yaml/scalar.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <unordered_map>

#include "platform/text/integer.h"

namespace lumivane::platform::yaml {

namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";
constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";
constexpr std::string_view kTimestampTag = "tag:yaml.org,2002:timestamp";

// The number does double duty: Float entries hold their value, Bool entries hold 1 for true and 0
// for false, and the other kinds ignore it.
struct Fixed {
  std::string_view text;
  ScalarKind kind;
  double floating;
};

// Built once on first use. The keys are views into string literals, so they outlive the table;
// text built at run time must not be added this way.
const std::unordered_map<std::string_view, Fixed>& fixedScalars() {
  static const std::unordered_map<std::string_view, Fixed> table = [] {
    std::unordered_map<std::string_view, Fixed> t;
    const auto add = [&t](std::initializer_list<std::string_view> texts, ScalarKind kind,
                          double value) {
      for (auto s : texts) t.emplace(s, Fixed{s, kind, value});
    };
    add({"", "~", "null", "Null", "NULL"}, ScalarKind::Null, 0);
    add({"y", "Y", "yes", "Yes", "YES", "on", "On", "ON", "true", "True", "TRUE"}, ScalarKind::Bool,
        1);
    add({"n", "N", "no", "No", "NO", "off", "Off", "OFF", "false", "False", "FALSE"},
        ScalarKind::Bool, 0);
    add({".nan", ".NaN", ".NAN"}, ScalarKind::Float, std::numeric_limits<double>::quiet_NaN());
    add({".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"}, ScalarKind::Float,
        std::numeric_limits<double>::infinity());
    add({"-.inf", "-.Inf", "-.INF"}, ScalarKind::Float, -std::numeric_limits<double>::infinity());
    add({"<<"}, ScalarKind::Merge, 0);
    return t;
  }();
  return table;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Splits off a base prefix: 0x, 0o, 0b, or a leading 0 before more digits (octal).
std::pair<int, std::string_view> basePrefix(std::string_view s) {
  if (s.size() >= 2 && s[0] == '0') {
    switch (s[1]) {
      case 'x':
      case 'X':
        return {16, s.substr(2)};
      case 'o':
      case 'O':
        return {8, s.substr(2)};
      case 'b':
      case 'B':
        return {2, s.substr(2)};
      // Text such as 0.5 also lands here, as base 8 with ".5". That is no integer, so the float
      // reading that callers try afterwards decides.
      default:
        return {8, s.substr(1)};
    }
  }
  return {10, s};
}

std::optional<std::int64_t> signedInteger(std::string_view s) {
  // The sign comes off before the base prefix is looked for, so -0x10 reads as base 16 with digits
  // 10, which is -16.
  const bool negative = TakeSign(s);
  const auto [base, digits] = basePrefix(s);
  return SignedValue(digits, base, negative);
}

std::optional<std::uint64_t> unsignedInteger(std::string_view s) {
  const auto [base, digits] = basePrefix(s);
  return DigitsValue(digits, base, std::numeric_limits<std::uint64_t>::max());
}

// [-+]? ( .digits | digits ( . digits? )? ) ( [eE] [-+]? digits )?
bool looksLikeFloat(std::string_view s) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    return i > start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  } else {
    if (!digits()) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      // The result is ignored because digits after the point are optional here: "1." passes, while
      // a lone "." has already failed above.
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

std::optional<double> floatingPoint(std::string_view s) {
  // This check must come first: from_chars also accepts words such as "-inf", which YAML spells
  // "-.inf".
  if (!looksLikeFloat(s)) return std::nullopt;
  // from_chars takes a leading minus but not a plus.
  if (s[0] == '+') s.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A value beyond a double's range, such as 1e999, gives nullopt, and resolvePlain then treats
  // the text as a string.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A decimal text of looksLikeFloat's form cut toward zero, computed on its
// digits rather than through a double, so that the edges of the 64-bit range
// are decided exactly (-9223372036854775809 does not round onto the range).
std::optional<std::int64_t> truncatedDecimal(std::string_view s) {
  const bool negative = TakeSign(s);
  std::string digits;  // integer and fraction digits, without the point
  std::size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) digits.push_back(s[i]);
  std::int64_t point = static_cast<std::int64_t>(digits.size());
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && isDigit(s[i]); ++i) digits.push_back(s[i]);
  }
  if (i < s.size()) {  // the exponent; far beyond any digit count it only saturates
    // Skips the e. The form checked by looksLikeFloat has at least one digit after it, so the
    // reads that follow stay inside the text; callers must make that check first.
    ++i;
    bool negativeExponent = false;
    if (s[i] == '+' || s[i] == '-') negativeExponent = s[i++] == '-';
    std::int64_t exponent = 0;
    for (; i < s.size(); ++i)
      exponent = std::min<std::int64_t>(exponent * 10 + (s[i] - '0'), 1'000'000);
    // The exponent only moves the point. For 1.5e3 the digits are "15" and the point goes from 1
    // to 4, giving "1500"; for 25e-1 it goes from 2 to 1, giving "2".
    point += negativeExponent ? -exponent : exponent;
  }
  // The whole part is digits[0, point), padded with zeros past the end.
  const std::size_t first = digits.find_first_not_of('0');
  // Nothing but zeros stands before the point: 0.9 has digits "09", with the first nonzero digit
  // at 1 and the point at 1.
  if (first == std::string::npos || static_cast<std::int64_t>(first) >= point) return 0;
  // The largest signed 64-bit value has 19 digits. Stopping here also keeps a huge exponent from
  // padding the string with up to a million zeros.
  if (point - static_cast<std::int64_t>(first) > 19) return std::nullopt;
  std::string whole = digits.substr(first, static_cast<std::size_t>(point) - first);
  whole.resize(static_cast<std::size_t>(point) - first, '0');
  return SignedValue(whole, 10, negative);
}

// Reads at least `minDigits` and at most `maxDigits` decimal digits into `out`.
bool number(std::string_view& s, int& out, std::size_t minDigits, std::size_t maxDigits) {
  // Digits past the maximum stay in the text, so the caller's next step fails on them: in 2006-123
  // the month reads as 12 and the expected dash finds a 3. The limit also keeps the sum within an
  // int.
  std::size_t n = 0;
  out = 0;
  while (n < s.size() && n < maxDigits && isDigit(s[n])) out = out * 10 + (s[n++] - '0');
  if (n < minDigits) return false;
  s.remove_prefix(n);
  return true;
}

bool take(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

int daysInMonth(int year, int month) {
  static constexpr std::array<int, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[static_cast<std::size_t>(month - 1)];
}

// Dates "2006-1-2", and with a time "2006-1-2T15:4:5.5Z", "...t...+01:00" or
// "2006-1-2 15:4:5" (no zone with the blank).
bool isTimestamp(std::string_view s) {
  int year = 0, month = 0, day = 0;
  if (!number(s, year, 4, 4) || !take(s, '-') || !number(s, month, 1, 2) || !take(s, '-') ||
      !number(s, day, 1, 2)) {
    return false;
  }
  // The month range is tested before daysInMonth, which uses the month as an array index. A day
  // the calendar lacks, such as 2023-2-29, makes the text no timestamp.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return false;
  if (s.empty()) return true;
  const char separator = s[0];
  if (separator != 'T' && separator != 't' && separator != ' ') return false;
  s.remove_prefix(1);
  int hour = 0, minute = 0, second = 0;
  if (!number(s, hour, 1, 2) || !take(s, ':') || !number(s, minute, 1, 2) || !take(s, ':') ||
      !number(s, second, 1, 2)) {
    return false;
  }
  if (hour > 23 || minute > 59 || second > 59) return false;
  // The point is consumed only when a digit follows; otherwise it stays and the zone checks below
  // refuse it.
  if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && isDigit(s[1])) {
    s.remove_prefix(1);
    while (!s.empty() && isDigit(s[0])) s.remove_prefix(1);
  }
  if (separator == ' ') return s.empty();
  if (s == "Z") return true;
  int zoneHour = 0, zoneMinute = 0;
  if (s.empty() || (s[0] != '+' && s[0] != '-')) return false;
  s.remove_prefix(1);
  return number(s, zoneHour, 2, 2) && take(s, ':') && number(s, zoneMinute, 2, 2) && s.empty() &&
         zoneHour <= 24 && zoneMinute <= 60;
}

// Builds the tag in the same "!!name" form as ShortTag, which is what lets Resolve compare the two
// directly.
Scalar make(ScalarKind kind, std::string_view tagName) {
  Scalar s;
  s.kind = kind;
  s.tag = fmt::format("!!{}", tagName);
  return s;
}

Scalar resolvePlain(std::string_view in, bool timestampsAllowed) {
  if (auto it = fixedScalars().find(in); it != fixedScalars().end()) {
    const Fixed& f = it->second;
    switch (f.kind) {
      case ScalarKind::Null:
        return make(ScalarKind::Null, "null");
      case ScalarKind::Bool: {
        Scalar s = make(ScalarKind::Bool, "bool");
        s.boolean = f.floating != 0;
        return s;
      }
      case ScalarKind::Float: {
        Scalar s = make(ScalarKind::Float, "float");
        s.floating = f.floating;
        return s;
      }
      default:
        return make(ScalarKind::Merge, "merge");
    }
  }
  const char first = in[0];
  if (isDigit(first) || first == '+' || first == '-') {
    // When timestamps are not allowed, a date matches no number form either and ends as a string.
    if (timestampsAllowed && isTimestamp(in)) return make(ScalarKind::Timestamp, "timestamp");
    std::string plain(in);
    std::erase(plain, '_');
    if (auto v = signedInteger(plain)) {
      Scalar s = make(ScalarKind::Int, "int");
      s.integer = *v;
      return s;
    }
    // Reached only when the signed reading failed, so 9223372036854775808 becomes Uint. Its tag is
    // still "!!int", so an explicit int tag accepts it. Digits beyond the unsigned range go on to
    // become a float.
    if (auto v = unsignedInteger(plain)) {
      Scalar s = make(ScalarKind::Uint, "int");
      s.unsignedInteger = *v;
      return s;
    }
    if (auto v = floatingPoint(plain)) {
      Scalar s = make(ScalarKind::Float, "float");
      s.floating = *v;
      return s;
    }
  } else if (first == '.') {
    if (auto v = floatingPoint(in)) {
      Scalar s = make(ScalarKind::Float, "float");
      s.floating = *v;
      return s;
    }
  }
  return make(ScalarKind::String, "str");
}

}  // namespace

std::optional<std::int64_t> WholeNumber(const Node& node, const Scalar& scalar) {
  switch (scalar.kind) {
    case ScalarKind::Null:
      return 0;
    case ScalarKind::Int:
      return scalar.integer;
    case ScalarKind::Float: {
      // The text decides, not the double: a float may be written as an
      // integer (an explicit !!float 7, or a decimal past the integer range).
      std::string plain = node.value;
      std::erase(plain, '_');
      if (plain.empty()) return std::nullopt;
      // Tried first so that prefixes keep their meaning: an explicit float 010 is 8 here, as it is
      // in Resolve, whereas truncatedDecimal would read 10.
      if (auto v = signedInteger(plain)) return v;
      if (unsignedInteger(plain) || !looksLikeFloat(plain))
        return std::nullopt;  // too large, .inf, .nan
      return truncatedDecimal(plain);
    }
    default:
      return std::nullopt;
  }
}

std::string ShortTag(std::string_view tag) {
  if (tag.starts_with(kTagPrefix)) return fmt::format("!!{}", tag.substr(kTagPrefix.size()));
  return std::string(tag);
}

Scalar Resolve(const Node& node) {
  std::string_view tag = node.tag;
  // "!" is the non-specific tag: the text is a string whatever it looks like.
  if (tag == "!" || tag == kStrTag || (tag.empty() && !node.plain)) {
    return make(ScalarKind::String, "str");
  }
  if (tag.empty()) return resolvePlain(node.value, true);
  const bool standard = tag == kNullTag || tag == kBoolTag || tag == kIntTag || tag == kFloatTag ||
                        tag == kTimestampTag;
  // A custom tag keeps the text as a string, with no check and no error; only the tag shown in
  // messages differs.
  if (!standard) {
    Scalar s;
    s.kind = ScalarKind::String;
    s.tag = ShortTag(tag);
    return s;
  }
  // Quoting no longer matters once a standard tag is given: !!int "7" resolves like a plain 7.
  // Dates are recognised only under the timestamp tag.
  Scalar s = resolvePlain(node.value, tag == kTimestampTag);
  const std::string wanted = ShortTag(tag);
  if (s.tag == wanted) return s;
  // An integer may stand where a float is asked for, so !!float 7 becomes 7.0. This is the only
  // conversion between types.
  if (tag == kFloatTag && (s.kind == ScalarKind::Int || s.kind == ScalarKind::Uint)) {
    s.floating = s.kind == ScalarKind::Int ? static_cast<double>(s.integer)
                                           : static_cast<double>(s.unsignedInteger);
    s.kind = ScalarKind::Float;
    s.tag = wanted;
    return s;
  }
  // The message needs the tag that was found, so it is built before the tag is overwritten: !!int
  // yes reports !!bool as found and !!int as wanted. The kind stays Bool, so callers must look at
  // the error before using kind or value.
  s.error = fmt::format("cannot decode {} `{}` as a {}", s.tag, node.value, wanted);
  s.tag = wanted;
  return s;
}

}  // namespace lumivane::platform::yaml
