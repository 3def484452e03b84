// Whole numbers in text: digits against a limit, and a sign against the
// signed 64-bit range, at the edges where an overflow would go unnoticed.
#include "platform/text/integer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace lumivane::platform {
namespace {

constexpr std::uint64_t kMaxU = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

struct DigitsCase {
  std::string_view digits;
  int base;
  std::uint64_t limit;
  std::optional<std::uint64_t> want;  // nullopt: refused
};

// The {:?} form quotes and escapes the text, so the case with a NUL byte and the one with a
// fullwidth digit stay readable in a failure message.
void PrintTo(const DigitsCase& c, std::ostream* os) {
  *os << fmt::format("{:?} base {} limit {}", c.digits, c.base, c.limit);
}

class DigitsValueTest : public ::testing::TestWithParam<DigitsCase> {};

TEST_P(DigitsValueTest, ReadsOrRefuses) {
  const DigitsCase& c = GetParam();
  EXPECT_EQ(DigitsValue(c.digits, c.base, c.limit), c.want);
}

// Letters count the same in either case, so "zZ" in base 36 is 35 * 36 + 35 = 1295. The refusals
// around limit 250 differ in where the limit is passed: 251 shares the leading 25 and is too large
// by its last digit, while the leading 26 of 260 is already more than 25.
INSTANTIATE_TEST_SUITE_P(
    Table, DigitsValueTest,
    ::testing::Values(
        DigitsCase{"0", 10, kMaxU, 0}, DigitsCase{"007", 10, kMaxU, 7},
        DigitsCase{"1f", 16, kMaxU, 31}, DigitsCase{"1F", 16, kMaxU, 31},
        DigitsCase{"17", 8, kMaxU, 15}, DigitsCase{"101", 2, kMaxU, 5},
        DigitsCase{"zZ", 36, kMaxU, 35 * 36 + 35},
        // a digit the base does not have
        DigitsCase{"8", 8, kMaxU, std::nullopt}, DigitsCase{"2", 2, kMaxU, std::nullopt},
        DigitsCase{"g", 16, kMaxU, std::nullopt}, DigitsCase{"a", 10, kMaxU, std::nullopt},
        // no digits, or something else among them
        DigitsCase{"", 10, kMaxU, std::nullopt}, DigitsCase{"-1", 10, kMaxU, std::nullopt},
        DigitsCase{"+1", 10, kMaxU, std::nullopt}, DigitsCase{"1 ", 10, kMaxU, std::nullopt},
        DigitsCase{"1_0", 10, kMaxU, std::nullopt}, DigitsCase{"1.0", 10, kMaxU, std::nullopt},
        DigitsCase{"\xEF\xBC\x91", 10, kMaxU, std::nullopt},  // a fullwidth one
        DigitsCase{std::string_view("1\0", 2), 10, kMaxU, std::nullopt},
        // the limit itself is accepted, one more is not
        DigitsCase{"18446744073709551615", 10, kMaxU, kMaxU},
        DigitsCase{"18446744073709551616", 10, kMaxU, std::nullopt},
        DigitsCase{"ffffffffffffffff", 16, kMaxU, kMaxU},
        DigitsCase{"10000000000000000", 16, kMaxU, std::nullopt},
        DigitsCase{"99999999999999999999999", 10, kMaxU, std::nullopt},
        DigitsCase{"9223372036854775808", 10, kSignedMagnitudeLimit, kSignedMagnitudeLimit},
        DigitsCase{"9223372036854775809", 10, kSignedMagnitudeLimit, std::nullopt},
        DigitsCase{"250", 10, 250, 250}, DigitsCase{"251", 10, 250, std::nullopt},
        DigitsCase{"260", 10, 250, std::nullopt},
        // a single digit larger than a small limit
        DigitsCase{"5", 10, 3, std::nullopt}, DigitsCase{"0", 10, 0, 0},
        DigitsCase{"1", 10, 0, std::nullopt}));

struct SignedCase {
  std::string_view text;  // sign and decimal digits
  std::optional<std::int64_t> want;
};

void PrintTo(const SignedCase& c, std::ostream* os) { *os << fmt::format("{:?}", c.text); }

class SignedValueTest : public ::testing::TestWithParam<SignedCase> {};

// TakeSign shortens the text in place, so it has to run before SignedValue is given the rest. Both
// in one argument list would leave their order open.
TEST_P(SignedValueTest, TakesTheSignThenTheDigits) {
  std::string_view text = GetParam().text;
  const bool negative = TakeSign(text);
  EXPECT_EQ(SignedValue(text, 10, negative), GetParam().want);
}

// The range is lopsided: 9223372036854775808 is one too many without a minus, yet with one it is
// the smallest value. The same digits behind a leading zero show that the value is bounded and not
// the number of digits. In "--1" one minus is taken as the sign and the other is refused as a
// digit.
INSTANTIATE_TEST_SUITE_P(
    Table, SignedValueTest,
    ::testing::Values(
        SignedCase{"0", 0}, SignedCase{"-0", 0}, SignedCase{"+0", 0}, SignedCase{"42", 42},
        SignedCase{"+42", 42}, SignedCase{"-42", -42}, SignedCase{"9223372036854775807", kMax},
        SignedCase{"+9223372036854775807", kMax}, SignedCase{"9223372036854775808", std::nullopt},
        SignedCase{"-9223372036854775808", kMin}, SignedCase{"-9223372036854775809", std::nullopt},
        SignedCase{"-09223372036854775808", kMin},
        // one sign only, and digits after it
        SignedCase{"", std::nullopt}, SignedCase{"+", std::nullopt}, SignedCase{"-", std::nullopt},
        SignedCase{"--1", std::nullopt}, SignedCase{"+-1", std::nullopt},
        SignedCase{" 1", std::nullopt}, SignedCase{"1-", std::nullopt}));

// Sixteen hex digits starting with 8 make 2^63, which fits only as a negative number. SignedValue
// reads no sign itself: the sign comes in through the flag, and a minus left in the text is
// refused even though "1f" would fit.
TEST(SignedValueTest, OtherBases) {
  EXPECT_EQ(SignedValue("8000000000000000", 16, true), kMin);
  EXPECT_EQ(SignedValue("8000000000000000", 16, false), std::nullopt);
  EXPECT_EQ(SignedValue("7fffffffffffffff", 16, false), kMax);
  EXPECT_EQ(SignedValue("-1f", 16, false), std::nullopt);
}

// kSignedMagnitudeLimit is 2^63, so one less is the largest positive value and the limit itself is
// accepted only with a minus. That edge matters because 2^63 has no positive form in a signed
// 64-bit integer, so converting first and negating afterwards would not work.
TEST(WithSignTest, StopsAtEitherEndOfTheRange) {
  EXPECT_EQ(WithSign(0, true), 0);
  EXPECT_EQ(WithSign(kSignedMagnitudeLimit - 1, false), kMax);
  EXPECT_EQ(WithSign(kSignedMagnitudeLimit, false), std::nullopt);
  EXPECT_EQ(WithSign(kSignedMagnitudeLimit, true), kMin);
  EXPECT_EQ(WithSign(kSignedMagnitudeLimit + 1, true), std::nullopt);
  EXPECT_EQ(WithSign(kMaxU, true), std::nullopt);
}

// A result of false does not tell "+5" from "5"; in both the rest is "5". A blank in front stops
// the search, so " -5" keeps its minus and counts as having no sign.
TEST(TakeSignTest, TakesOneSignAndNothingElse) {
  struct Case {
    std::string_view text;
    bool negative;
    std::string_view rest;
  } cases[] = {{"-5", true, "5"}, {"+5", false, "5"},  {"5", false, "5"},    {"", false, ""},
               {"-", true, ""},   {"--5", true, "-5"}, {" -5", false, " -5"}};
  for (const Case& c : cases) {
    std::string_view text = c.text;
    EXPECT_EQ(TakeSign(text), c.negative) << c.text;
    EXPECT_EQ(text, c.rest) << c.text;
  }
}

}  // namespace
}  // namespace lumivane::platform
