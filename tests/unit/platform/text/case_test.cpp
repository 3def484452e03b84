#include "platform/text/case.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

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

}  // namespace
}  // namespace lumivane::platform
