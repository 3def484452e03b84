// The mender in front of a JSON parser: what it changes (lone surrogate
// escapes, exponent digits), what it must leave alone (pairs, other escapes,
// the same letters inside strings), and that pieces and held bytes add up to
// the text's length wherever the text is cut.
#include "platform/json/mender.h"

#include <gtest/gtest.h>

#include <string>

namespace lumivane::platform::json {
namespace {

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"plain_value", R"({"a":[1,true,null,"x"]})", R"({"a":[1,true,null,"x"]})"},
    // Exponent digits become 0, with or without a sign, in either case.
    {"exponent", "1e999999999999", "1e000000000000"},
    {"exponent_signed", "[-2.5E+99,1e-7]", "[-2.5E+00,1e-0]"},
    {"exponent_then_more", R"({"n":12e34,"m":5})", R"({"n":12e00,"m":5})"},
    {"mantissa_untouched", "123.456e7", "123.456e0"},
    {"letters_in_strings_untouched", R"({"e1E2":"e9 E+9"})", R"({"e1E2":"e9 E+9"})"},
    {"escaped_quote_keeps_the_string_open", R"(["\"e1",2e3])", R"(["\"e1",2e0])"},
    {"escaped_backslash_before_u", R"("\\ud800")", R"("\\ud800")"},
    // Surrogate escapes without a partner become \ufffd.
    {"lone_high", R"("a\ud800b")", R"("a\ufffdb")"},
    {"lone_high_upper_case", R"("\uD9FF")", R"("\ufffd")"},
    {"lone_low", R"("\uDC00")", R"("\ufffd")"},
    {"high_then_plain_escape", R"("\ud800\u0041")", R"("\ufffd\u0041")"},
    {"high_then_short_escape", R"("\ud800\n")", R"("\ufffd\n")"},
    {"high_then_pair", R"("\ud800\ud83d\ude00")", R"("\ufffd\ud83d\ude00")"},
    {"high_then_high", R"("\udbff\udbff")", R"("\ufffd\ufffd")"},
    {"low_then_low", R"("\udc00\udfff")", R"("\ufffd\ufffd")"},
    {"proper_pair", R"("\ud83d\ude00")", R"("\ud83d\ude00")"},
    {"pair_in_a_key", R"({"\uDBFF\uDFFF":1e5})", R"({"\uDBFF\uDFFF":1e0})"},
    {"other_escapes_untouched", R"("\n\t\"\/\u00e9")", R"("\n\t\"\/\u00e9")"},
    // A broken escape is left for the parser to report.
    {"bad_hex", R"("\u12G4")", R"("\u12G4")"},
    {"bad_hex_after_high", R"("\ud800\u12G4")", R"("\ufffd\u12G4")"},
    // The text ends inside an escape: what is held goes out at the end.
    {"cut_after_high", R"("\ud800)", R"("\ufffd)"},
    {"cut_after_high_and_backslash", R"("\ud800\)", R"("\ufffd\)"},
    {"cut_in_second_escape", R"("\ud800\ud8)", R"("\ufffd\ud8)"},
    {"cut_in_escape", R"("\u12)", R"("\u12)"},
    {"cut_after_backslash", R"("\)", R"("\)"},
};

class MenderTest : public ::testing::TestWithParam<Case> {};

TEST_P(MenderTest, WholeText) {
  const Case& c = GetParam();
  Mender m;
  std::string out;
  m.Mend(c.in, out);
  m.Flush(out);
  EXPECT_EQ(out, c.want);
  EXPECT_EQ(m.Held(), 0u);
}

// Bytes out and bytes held always add up to the bytes given, which is what
// lets a caller count the bytes of the original text it has passed on.
TEST_P(MenderTest, EveryCutGivesTheSameTextAndKeepsTheLength) {
  const Case& c = GetParam();
  for (std::size_t cut = 0; cut <= c.in.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    Mender m;
    std::string out;
    m.Mend(std::string_view(c.in).substr(0, cut), out);
    EXPECT_EQ(out.size() + m.Held(), cut);
    m.Mend(std::string_view(c.in).substr(cut), out);
    EXPECT_EQ(out.size() + m.Held(), c.in.size());
    m.Flush(out);
    EXPECT_EQ(out, c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, MenderTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MenderHeld, EscapesWaitForWhatFollows) {
  Mender m;
  std::string out;
  m.Mend(R"({"a":"x\ud800)", out);
  EXPECT_EQ(out, R"({"a":"x)");
  EXPECT_EQ(m.Held(), 6u);
  m.Mend(R"(\udc00)", out);  // the partner: both go out as they are
  EXPECT_EQ(m.Held(), 0u);
  EXPECT_EQ(out, R"({"a":"x\ud800\udc00)");
  m.Mend(R"(\ud800\u)", out);
  EXPECT_EQ(m.Held(), 8u);
  m.Mend(R"(0041")", out);  // no partner: the first escape is mended
  EXPECT_EQ(out, R"({"a":"x\ud800\udc00\ufffd\u0041")");
  EXPECT_EQ(m.Held(), 0u);
}

}  // namespace
}  // namespace lumivane::platform::json
