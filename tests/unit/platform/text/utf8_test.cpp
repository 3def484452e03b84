#include "platform/text/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace lumivane::platform {
namespace {

struct RuneCase {
  const char* name;
  std::string_view bytes;
  bool valid;
  char32_t value;    // when valid
  std::size_t size;  // bytes consumed
};

// Every caller (log lines, JSON strings, request paths, message keys) relies on
// the same verdict: one ill-formed byte is consumed at a time, so the caller's
// replacement covers exactly that byte and decoding resumes right after it.
const RuneCase kRunes[] = {
    {"Ascii", "a", true, U'a', 1},
    {"TwoBytes", "\xC3\xA9", true, U'\u00E9', 2},
    {"ThreeBytes", "\xE2\x82\xAC", true, U'\u20AC', 3},
    {"FourBytes", "\xF0\x9F\x98\x80", true, U'\U0001F600', 4},
    {"LargestCharacter", "\xF4\x8F\xBF\xBF", true, U'\U0010FFFF', 4},
    {"OnlyTheFirstCharacter", "ab", true, U'a', 1},
    {"LoneContinuation", "\x80", false, 0, 1},
    {"OverlongTwoBytes", "\xC0\xAF", false, 0, 1},
    {"OverlongThreeBytes", "\xE0\x80\xAF", false, 0, 1},
    {"OverlongFourBytes", "\xF0\x80\x80\xAF", false, 0, 1},
    {"Surrogate", "\xED\xA0\x80", false, 0, 1},
    {"AboveLargest", "\xF4\x90\x80\x80", false, 0, 1},
    {"LeadByteF5", "\xF5\x80\x80\x80", false, 0, 1},
    {"CutShort", "\xE2\x82", false, 0, 1},
    {"ContinuationMissing", "\xE2\x41\x41", false, 0, 1},
};

class RuneTest : public ::testing::TestWithParam<RuneCase> {};

TEST_P(RuneTest, DecodesOrRejectsOneByte) {
  const RuneCase& c = GetParam();
  const Rune r = DecodeRune(c.bytes);
  EXPECT_EQ(r.valid, c.valid);
  EXPECT_EQ(r.size, c.size);
  if (c.valid) {
    EXPECT_EQ(r.value, c.value);
    std::string back;
    AppendUtf8(back, r.value);
    EXPECT_EQ(back, c.bytes.substr(0, c.size));
  }
}

INSTANTIATE_TEST_SUITE_P(Bytes, RuneTest, ::testing::ValuesIn(kRunes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumivane::platform
