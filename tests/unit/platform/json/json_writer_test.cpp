/*
 * Checks the exact text the JSON writer produces: AppendString through a table of inputs and
 * escaped results, and ObjectWriter through one nested object. Both append to a string the caller
 * owns, which the tests compare whole.
 */
#include "platform/json/json_writer.h"

#include <gtest/gtest.h>

namespace lumivane::platform::json {
namespace {

struct Case {
  const char* name;
  std::string in;
  std::string want;  // without the surrounding quotes
};

class StringEscaping : public ::testing::TestWithParam<Case> {};

TEST_P(StringEscaping, WritesTheServiceRule) {
  std::string out;
  AppendString(out, GetParam().in);
  EXPECT_EQ(out, "\"" + GetParam().want + "\"");
}

INSTANTIATE_TEST_SUITE_P(
    Table, StringEscaping,
    ::testing::Values(Case{"empty", "", ""},
                      Case{"plain", "Tdd changed to true", "Tdd changed to true"},
                      Case{"quote_backslash", "a\"b\\c", "a\\\"b\\\\c"},
                      Case{"short_escapes", "\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
                      Case{"other_controls", std::string("\x00\x01\x1b\x1f", 4),
                           "\\u0000\\u0001\\u001b\\u001f"},
                      Case{"html", "<a href=\"x\">&</a>",
                           "\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e"},
                      Case{"del_unchanged", "\x7f", "\x7f"},
                      Case{"non_ascii_unchanged", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x9a\x86",
                           "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x9a\x86"},
                      Case{"line_separators", "\xe2\x80\xa8|\xe2\x80\xa9", "\\u2028|\\u2029"},
                      Case{"stray_byte",
                           "a\xff"
                           "b",
                           "a\\ufffdb"},
                      Case{"each_bad_byte_once", "\xc3\x28\xa0\xa1", "\\ufffd(\\ufffd\\ufffd"},
                      Case{"truncated_sequence", "\xe2\x82", "\\ufffd\\ufffd"},
                      Case{"overlong", "\xc0\xaf", "\\ufffd\\ufffd"},
                      Case{"surrogate", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
                      Case{"above_max", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ObjectWriter, WritesMembersInOrderWithoutBlanks) {
  std::string out;
  ObjectWriter top(out);
  ObjectWriter inner = top.Object("VRX-Header");
  inner.String("rollingStockNumber", "<7>").Bool("on", false);
  // The inner object is closed before top writes again, as both add to the same string and "port"
  // must land behind its brace.
  inner.End();
  top.Unsigned("port", 8080).Bool("switchValue", true);
  top.End();
  EXPECT_EQ(out,
            "{\"VRX-Header\":{\"rollingStockNumber\":\"\\u003c7\\u003e\",\"on\":false},"
            "\"port\":8080,\"switchValue\":true}");
}

}  // namespace
}  // namespace lumivane::platform::json
