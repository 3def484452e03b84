/*
 * Checks the reading of duration texts such as "1h30m" into signed 64-bit nanoseconds, and the
 * writing of such counts as text. Both directions run from tables: a parse row gives the count or
 * nullopt for a refusal, and a format row gives a count with its text. Each text in the format
 * table is also parsed and must give back the same count, which ties the two directions together.
 */
#include "platform/time/duration.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace lumivane::platform {
namespace {

using std::chrono::nanoseconds;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

struct ParseCase {
  const char* text;
  std::optional<std::int64_t> want;  // nullopt: refused
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << fmt::format("{:?}", c.text); }

class ParseDurationTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseDurationTest, ReadsOrRefuses) {
  const ParseCase& c = GetParam();
  const auto got = ParseDuration(c.text);
  if (!c.want) {
    // The streamed part is evaluated only when the check fails, that is when there is a value, so
    // an empty result is not dereferenced.
    EXPECT_FALSE(got.has_value()) << "got " << got->count();
  } else {
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->count(), *c.want);
  }
}

// A sign covers all pairs: -2m30s is -(120 + 30) s. What is left below a nanosecond is cut towards
// zero, so -1.9ns gives -1, and the long row of threes, just under a third of an hour, gives
// 1199999999999 and not 1200000000000. A unit may be missing only on a single 0, with or without a
// sign; "00" is refused.
INSTANTIATE_TEST_SUITE_P(
    Syntax, ParseDurationTest,
    ::testing::Values(
        // zero, with and without a unit
        ParseCase{"0", 0}, ParseCase{"-0", 0}, ParseCase{"+0", 0}, ParseCase{"0s", 0},
        ParseCase{"0.0h", 0},
        // every unit
        ParseCase{"7ns", 7}, ParseCase{"7us", 7'000}, ParseCase{"7\xC2\xB5s", 7'000},
        ParseCase{"7\xCE\xBCs", 7'000}, ParseCase{"7ms", 7'000'000}, ParseCase{"7s", 7'000'000'000},
        ParseCase{"7m", 420'000'000'000}, ParseCase{"7h", 25'200'000'000'000},
        // pairs add up, signs apply to the whole
        ParseCase{"1h30m", 5'400'000'000'000}, ParseCase{"-2m30s", -150'000'000'000},
        ParseCase{"+5s", 5'000'000'000}, ParseCase{"1s1s", 2'000'000'000},
        ParseCase{"1m1h", 3'660'000'000'000},
        // fractions, with digits on either side of the point only
        ParseCase{"1.5h", 5'400'000'000'000}, ParseCase{".5s", 500'000'000},
        ParseCase{"5.s", 5'000'000'000}, ParseCase{"300ms", 300'000'000},
        ParseCase{"1.0000000001s", 1'000'000'000},  // the tenth of a nanosecond is dropped
        ParseCase{"1.9ns", 1}, ParseCase{"-1.9ns", -1},
        ParseCase{"0.333333333333333333333333h", 1'199'999'999'999},
        // the 64-bit range, both ends
        ParseCase{"9223372036854775807ns", kMax}, ParseCase{"-9223372036854775808ns", kMin},
        ParseCase{"9223372036854775808ns", std::nullopt},
        ParseCase{"-9223372036854775809ns", std::nullopt},
        ParseCase{"2562047h47m16.854775807s", kMax}, ParseCase{"2562048h", std::nullopt},
        ParseCase{"9223372036854775807ns1ns", std::nullopt},
        ParseCase{"-9223372036854775808ns9223372036854775808ns", std::nullopt},
        ParseCase{"99999999999999999999s", std::nullopt},
        // malformed
        ParseCase{"", std::nullopt}, ParseCase{"-", std::nullopt}, ParseCase{"+", std::nullopt},
        ParseCase{"60", std::nullopt}, ParseCase{"00", std::nullopt}, ParseCase{"s", std::nullopt},
        ParseCase{".s", std::nullopt}, ParseCase{"1.5", std::nullopt},
        ParseCase{"5 s", std::nullopt}, ParseCase{" 5s", std::nullopt},
        ParseCase{"5s ", std::nullopt}, ParseCase{"5sec", std::nullopt},
        ParseCase{"5S", std::nullopt}, ParseCase{"5d", std::nullopt},
        ParseCase{"1h-30m", std::nullopt}, ParseCase{"--5s", std::nullopt},
        ParseCase{"1e3s", std::nullopt}, ParseCase{"ENV:X:5s", std::nullopt},
        ParseCase{"5\xC2s", std::nullopt}));

struct FormatCase {
  std::int64_t ns;
  const char* want;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.ns; }

class FormatDurationTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatDurationTest, WritesLargestUnitsFirstAndReadsBack) {
  const FormatCase& c = GetParam();
  EXPECT_EQ(FormatDuration(nanoseconds{c.ns}), c.want);
  // The expected text is parsed, not the formatter's output, so a formatting failure does not blur
  // the result for the parser.
  const auto back = ParseDuration(c.want);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->count(), c.ns);
}

// Below a second one unit is used, with a fraction: 1500 ns is 1.5 microseconds. From a minute up,
// smaller units are written even when zero, as in 1h0m0s. 259380.5 s is 72 h (259200 s), 3 m (180
// s) and 0.5 s. The magnitude of kMin does not fit a signed 64-bit integer, so that row fails if
// the formatter simply negates.
INSTANTIATE_TEST_SUITE_P(
    Forms, FormatDurationTest,
    ::testing::Values(FormatCase{0, "0s"}, FormatCase{250, "250ns"}, FormatCase{-1, "-1ns"},
                      FormatCase{1'500, "1.5\xC2\xB5s"}, FormatCase{1'000'000, "1ms"},
                      FormatCase{1'234'567, "1.234567ms"}, FormatCase{-5'000'000'000, "-5s"},
                      FormatCase{1'500'000'000, "1.5s"}, FormatCase{-90'000'000'000, "-1m30s"},
                      FormatCase{3'600'000'000'000, "1h0m0s"},
                      FormatCase{259'380'500'000'000, "72h3m0.5s"},
                      FormatCase{kMax, "2562047h47m16.854775807s"},
                      FormatCase{kMin, "-2562047h47m16.854775808s"}));

}  // namespace
}  // namespace lumivane::platform
