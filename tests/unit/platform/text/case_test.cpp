#include "platform/text/case.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "platform/text/utf8.h"

namespace lumivane::platform {
namespace {

struct CaseRow {
  const char* name;
  std::string_view text;
  std::string_view ascii;
  bool byMapping;  // the router's rule for paths
  bool byFolding;  // the decoder's rule for member keys
};

// The two comparisons side by side: the rows where they part are the reason
// there are two.
const CaseRow kRows[] = {
    {"Same", "livez", "livez", true, true},
    {"OtherCase", "LiVeZ", "livez", true, true},
    {"DifferentLetter", "livex", "livez", false, false},
    {"Shorter", "live", "livez", false, false},
    {"DottedCapitalI", "\xC4\xB0", "i", true, false},
    {"DotlessI", "\xC4\xB1", "I", true, false},
    {"KelvinSignLowerK", "\xE2\x84\xAA", "k", true, true},
    {"KelvinSignUpperK", "\xE2\x84\xAA", "K", false, true},
    {"LongS", "\xC5\xBF", "s", false, true},
    {"LongSUpper", "\xC5\xBF", "S", true, true},
    {"IllFormedByte", "\xFF", "i", false, false},
};

class CaseTest : public ::testing::TestWithParam<CaseRow> {};

TEST_P(CaseTest, MappingAndFoldingDifferWhereTheyShould) {
  const CaseRow& r = GetParam();
  EXPECT_EQ(EqualByCaseMapping(r.text, r.ascii), r.byMapping);
  EXPECT_EQ(EqualBySimpleFolding(r.text, r.ascii), r.byFolding);
}

INSTANTIATE_TEST_SUITE_P(Rows, CaseTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

struct UpperRow {
  const char* name;
  std::string_view text;
  std::string_view upper;
};

const UpperRow kUpperRows[] = {
    {"Ascii", "dMq 1-x", "DMQ 1-X"},
    {"Latin1", "\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},
    {"MicroSignToGreek", "\xC2\xB5", "\xCE\x9C"},
    {"YWithDiaeresisLeavesLatin1", "\xC3\xBF", "\xC5\xB8"},
    {"SharpSHasNoOneCharacterUpper", "\xC3\x9F", "\xC3\x9F"},
    {"DotlessIToAscii", "\xC4\xB1", "I"},
    {"LongSToAscii", "\xC5\xBF", "S"},
    {"EverySecondCodePoint", "\xC4\x81\xC4\x80", "\xC4\x80\xC4\x80"},
    {"TitleCaseDigraph", "\xC7\x85", "\xC7\x84"},
    {"FourByteDeseret", "\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"},
    {"IllFormedBytesKept", "a\xFF\xC3", "A\xFF\xC3"},
};

class UpperTest : public ::testing::TestWithParam<UpperRow> {};

TEST_P(UpperTest, MapsEachCharacter) {
  EXPECT_EQ(UpperBySimpleMapping(GetParam().text), GetParam().upper);
}

INSTANTIATE_TEST_SUITE_P(Rows, UpperTest, ::testing::ValuesIn(kUpperRows),
                         [](const auto& info) { return std::string(info.param.name); });

// The table was taken from the C library's UTF-8 locale; on a machine whose C
// library has the same Unicode version, every code point must agree with it.
// A newer C library shows up here: run gen_upper_table.py again.
TEST(UpperTest, AgreesWithTheCLibrarysLocale) {
  const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  // Debian's C library has C.UTF-8 built in, without locales installed.
  ASSERT_NE(utf8, static_cast<locale_t>(0)) << "no C.UTF-8 locale here";
  // Every code point of the two planes that hold cased letters, one after the
  // other in one text: the whole table in one call.
  std::string all;
  std::string expected;
  all.reserve(4 * 0x20000);
  expected.reserve(4 * 0x20000);
  for (char32_t c = 0; c <= 0x1FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    AppendUtf8(all, c);
    AppendUtf8(expected, static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), utf8)));
  }
  freelocale(utf8);
  const std::string got = UpperBySimpleMapping(all);
  ASSERT_EQ(got.size(), expected.size());
  const auto [g, e] = std::mismatch(got.begin(), got.end(), expected.begin());
  EXPECT_TRUE(g == got.end()) << "first difference at byte " << (g - got.begin());
}

}  // namespace
}  // namespace lumivane::platform
