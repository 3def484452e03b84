#include "platform/yaml/scalar.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace lumivane::platform::yaml {
namespace {

struct ResolveCase {
  std::string text;
  bool plain;
  std::string tag;  // explicit, expanded
  ScalarKind kind;
  std::string shortTag;
};

void PrintTo(const ResolveCase& c, std::ostream* os) {
  *os << fmt::format("{}{:?}", c.tag.empty() ? "" : c.tag + " ",
                     c.plain ? c.text : "'" + c.text + "'");
}

class ResolveTest : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveTest, GivesKindAndTag) {
  const ResolveCase& c = GetParam();
  Node n;
  n.value = c.text;
  n.plain = c.plain;
  n.tag = c.tag;
  const Scalar s = Resolve(n);
  EXPECT_EQ(s.kind, c.kind) << c.text;
  EXPECT_EQ(s.tag, c.shortTag) << c.text;
  EXPECT_EQ(s.error, "") << c.text;
}

constexpr const char* kStr = "tag:yaml.org,2002:str";
constexpr const char* kInt = "tag:yaml.org,2002:int";
constexpr const char* kFloat = "tag:yaml.org,2002:float";

INSTANTIATE_TEST_SUITE_P(
    Plain, ResolveTest,
    ::testing::Values(
        ResolveCase{"", true, "", ScalarKind::Null, "!!null"},
        ResolveCase{"~", true, "", ScalarKind::Null, "!!null"},
        ResolveCase{"null", true, "", ScalarKind::Null, "!!null"},
        ResolveCase{"Null", true, "", ScalarKind::Null, "!!null"},
        ResolveCase{"NULL", true, "", ScalarKind::Null, "!!null"},
        ResolveCase{"nUll", true, "", ScalarKind::String, "!!str"},
        ResolveCase{"yes", true, "", ScalarKind::Bool, "!!bool"},
        ResolveCase{"Off", true, "", ScalarKind::Bool, "!!bool"},
        ResolveCase{"TRUE", true, "", ScalarKind::Bool, "!!bool"},
        ResolveCase{"tRUE", true, "", ScalarKind::String, "!!str"},
        ResolveCase{"8080", true, "", ScalarKind::Int, "!!int"},
        ResolveCase{"-0x1F", true, "", ScalarKind::Int, "!!int"},
        ResolveCase{"0o17", true, "", ScalarKind::Int, "!!int"},
        ResolveCase{"0b101", true, "", ScalarKind::Int, "!!int"},
        ResolveCase{"1_000", true, "", ScalarKind::Int, "!!int"},
        ResolveCase{"0x", true, "", ScalarKind::String, "!!str"},
        ResolveCase{"18446744073709551615", true, "", ScalarKind::Uint, "!!int"},
        ResolveCase{"18446744073709551616", true, "", ScalarKind::Float, "!!float"},
        ResolveCase{"08", true, "", ScalarKind::Float, "!!float"},
        ResolveCase{"1.5", true, "", ScalarKind::Float, "!!float"},
        ResolveCase{"1.", true, "", ScalarKind::Float, "!!float"},
        ResolveCase{".5", true, "", ScalarKind::Float, "!!float"},
        ResolveCase{"-1e3", true, "", ScalarKind::Float, "!!float"},
        ResolveCase{"1e400", true, "", ScalarKind::String, "!!str"},
        ResolveCase{".inf", true, "", ScalarKind::Float, "!!float"},
        ResolveCase{"-.Inf", true, "", ScalarKind::Float, "!!float"},
        ResolveCase{".NaN", true, "", ScalarKind::Float, "!!float"},
        ResolveCase{"2024-02-29", true, "", ScalarKind::Timestamp, "!!timestamp"},
        ResolveCase{"2023-02-29", true, "", ScalarKind::String, "!!str"},
        ResolveCase{"2024-1-5T7:08:09.5Z", true, "", ScalarKind::Timestamp, "!!timestamp"},
        ResolveCase{"2024-01-05t07:08:09+01:00", true, "", ScalarKind::Timestamp, "!!timestamp"},
        ResolveCase{"2024-01-05 07:08:09", true, "", ScalarKind::Timestamp, "!!timestamp"},
        ResolveCase{"2024-01-05T07:08:09", true, "", ScalarKind::String, "!!str"},
        ResolveCase{"<<", true, "", ScalarKind::Merge, "!!merge"},
        ResolveCase{"60s", true, "", ScalarKind::String, "!!str"},
        ResolveCase{"-", true, "", ScalarKind::String, "!!str"},
        ResolveCase{"ENV:PORT:8080", true, "", ScalarKind::String, "!!str"}));

INSTANTIATE_TEST_SUITE_P(
    QuotedOrTagged, ResolveTest,
    ::testing::Values(ResolveCase{"8080", false, "", ScalarKind::String, "!!str"},
                      ResolveCase{"~", false, "", ScalarKind::String, "!!str"},
                      ResolveCase{"", false, "", ScalarKind::String, "!!str"},
                      ResolveCase{"5", true, kStr, ScalarKind::String, "!!str"},
                      ResolveCase{"5", true, "!", ScalarKind::String, "!!str"},
                      ResolveCase{"5", false, kInt, ScalarKind::Int, "!!int"},
                      ResolveCase{"5", true, kFloat, ScalarKind::Float, "!!float"},
                      ResolveCase{"5", true, "!port", ScalarKind::String, "!port"}));

TEST(ResolveTest, ExplicitTagTheTextDoesNotFitIsAnError) {
  Node n;
  n.value = "abc";
  n.plain = true;
  n.tag = kInt;
  EXPECT_EQ(Resolve(n).error, "cannot decode !!str `abc` as a !!int");
}

TEST(ResolveTest, ValuesOfNumbers) {
  Node n;
  n.plain = true;
  n.value = "-0x8000_0000_0000_0000";
  EXPECT_EQ(Resolve(n).integer, INT64_MIN);
  n.value = "017";
  EXPECT_EQ(Resolve(n).integer, 15);
  n.value = "+1.25e2";
  EXPECT_DOUBLE_EQ(Resolve(n).floating, 125.0);
  n.value = "on";
  EXPECT_TRUE(Resolve(n).boolean);
}

}  // namespace
}  // namespace lumivane::platform::yaml
