/*
 * Feeds ParseLevel a table of names and compares each result with the expected Level, or with
 * nullopt for input it must refuse. A second test turns level values back into text with
 * LevelName.
 */
#include "logging/level.h"

#include <gtest/gtest.h>

#include <optional>

namespace lumivane::logging {
namespace {

struct ParseCase {
  const char* in;
  std::optional<Level> want;
};

class LevelParsing : public ::testing::TestWithParam<ParseCase> {};

TEST_P(LevelParsing, AcceptsExactNamesIgnoringCase) {
  EXPECT_EQ(ParseLevel(GetParam().in), GetParam().want) << "input: \"" << GetParam().in << "\"";
}

// Both "warn" and "warning" give Level::Warning, but near misses are refused: a blank on either
// side, "warnings" with a letter too many, "inf" with one too few.
INSTANTIATE_TEST_SUITE_P(
    Table, LevelParsing,
    ::testing::Values(ParseCase{"panic", Level::Panic}, ParseCase{"FATAL", Level::Fatal},
                      ParseCase{"Error", Level::Error}, ParseCase{"warn", Level::Warning},
                      ParseCase{"WARN", Level::Warning}, ParseCase{"Warning", Level::Warning},
                      ParseCase{"info", Level::Info}, ParseCase{"dEbUg", Level::Debug},
                      ParseCase{"trace", Level::Trace}, ParseCase{"", std::nullopt},
                      ParseCase{" info", std::nullopt}, ParseCase{"info ", std::nullopt},
                      ParseCase{"4", std::nullopt}, ParseCase{"verbose", std::nullopt},
                      ParseCase{"warnings", std::nullopt}, ParseCase{"inf", std::nullopt}));

TEST(LevelName, WarningAlwaysPrintsInFull) {
  const char* want[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  // The index doubles as the enum value, so this also pins the order from panic at 0 to trace at
  // 6.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(LevelName(static_cast<Level>(i)), want[i]);
}

}  // namespace
}  // namespace lumivane::logging
