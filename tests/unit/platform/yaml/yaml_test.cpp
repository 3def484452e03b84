#include "platform/yaml/yaml.h"

#include <gtest/gtest.h>

#include <string>

namespace lumivane::platform::yaml {
namespace {

struct ErrorCase {
  const char* name;
  std::string text;
  std::string error;  // empty: parses
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class ParseErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ParseErrorTest, ReportsProblemWithLine) {
  const ErrorCase& c = GetParam();
  const ParseResult r = Parse(c.text);
  EXPECT_EQ(r.error, c.error);
  EXPECT_EQ(r.document == nullptr, !c.error.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, ParseErrorTest,
    ::testing::Values(
        ErrorCase{"MappingInPlainValue", "a: b: c",
                  "yaml: line 1: mapping values are not allowed in this context"},
        ErrorCase{"BadIndentation", "a:\n  b: 1\n c: 2", "yaml: line 3: did not find expected key"},
        ErrorCase{"TabIndentation", "a:\n\t- x",
                  "yaml: line 2: found character that cannot start any token"},
        ErrorCase{"ControlCharacter", "a: 1\nx: \x01",
                  "yaml: line 2: control characters are not allowed"},
        ErrorCase{"InvalidUtf8", "a: 1\n\nb: \xff", "yaml: line 3: invalid leading UTF-8 octet"},
        ErrorCase{"UnknownAnchor", "a: *nope", "yaml: unknown anchor 'nope' referenced"},
        ErrorCase{"AliasBeforeAnchor", "a: *x\nb: &x 1", "yaml: unknown anchor 'x' referenced"},
        ErrorCase{"UnknownAnchorInLaterDocumentIgnored", "a: 1\n---\nb: *nope", ""},
        ErrorCase{"SyntaxErrorInLaterDocumentIgnored", "a: 1\n---\n[: : :", ""},
        ErrorCase{"DuplicateKeysAreNotSyntaxErrors", "a: 1\na: 2", ""},
        ErrorCase{"Utf16WithoutByteOrderMark", std::string("a\0:\0 \0b\0", 8),
                  "yaml: line 1: control characters are not allowed"}),
    [](const auto& info) { return info.param.name; });

std::string nested(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']');
}

TEST(ParseTest, NestingUpToTheLimitIsRead) {
  const ParseResult r = Parse(nested(kMaxDepth));
  ASSERT_EQ(r.error, "");
  const Node* n = r.document->Root();
  int depth = 1;
  while (!n->children.empty()) {
    n = n->children[0];
    ++depth;
  }
  EXPECT_EQ(depth, kMaxDepth);
}

TEST(ParseTest, NestingPastTheLimitIsRefused) {
  EXPECT_EQ(Parse(nested(kMaxDepth + 1)).error, "yaml: line 1: nesting deeper than 10000 levels");
  EXPECT_EQ(Parse("a:\n  - " + nested(kMaxDepth)).error,
            "yaml: line 2: nesting deeper than 10000 levels");
}

TEST(ParseTest, StreamsWithoutDocumentHaveNoRoot) {
  for (const char* text : {"", "# only a comment\n\n   \n# another\n"}) {
    const ParseResult r = Parse(text);
    ASSERT_EQ(r.error, "") << text;
    EXPECT_EQ(r.document->Root(), nullptr) << text;
  }
}

TEST(ParseTest, TreeKeepsLinesTagsStyleAndAliases) {
  const ParseResult r = Parse(
      "# head\n"
      "plain: 8080\n"
      "quoted: \"8080\"\n"
      "tagged: !!str 5\n"
      "base: &b\n"
      "  x: 1\n"
      "list:\n"
      "  - *b\n"
      "  - |\n"
      "    text\n");
  ASSERT_EQ(r.error, "");
  const Node& root = *r.document->Root();
  ASSERT_EQ(root.kind, NodeKind::Mapping);
  ASSERT_EQ(root.children.size(), 10u);
  EXPECT_EQ(root.line, 2);

  const Node& plain = *root.children[1];
  EXPECT_EQ(plain.value, "8080");
  EXPECT_TRUE(plain.plain);
  EXPECT_EQ(plain.line, 2);

  const Node& quoted = *root.children[3];
  EXPECT_EQ(quoted.value, "8080");
  EXPECT_FALSE(quoted.plain);
  EXPECT_EQ(quoted.line, 3);

  EXPECT_EQ(root.children[5]->tag, "tag:yaml.org,2002:str");

  const Node& base = *root.children[7];
  EXPECT_EQ(base.kind, NodeKind::Mapping);
  EXPECT_EQ(base.line, 5);  // a block collection starts at its anchor

  const Node& list = *root.children[9];
  ASSERT_EQ(list.children.size(), 2u);
  const Node& alias = *list.children[0];
  EXPECT_EQ(alias.kind, NodeKind::Alias);
  EXPECT_EQ(alias.value, "b");
  EXPECT_EQ(alias.target, &base);
  EXPECT_EQ(alias.line, 8);
  EXPECT_EQ(list.children[1]->value, "text\n");
  EXPECT_FALSE(list.children[1]->plain);
}

TEST(ParseTest, AnchorIsKnownInsideItsOwnNode) {
  const ParseResult r = Parse("a: &x [1, *x]");
  ASSERT_EQ(r.error, "");
  const Node& seq = *r.document->Root()->children[1];
  EXPECT_EQ(seq.children[1]->target, &seq);
}

TEST(ParseTest, LaterAnchorWithTheSameNameWins) {
  const ParseResult r = Parse("a: &x 1\nb: &x 2\nc: *x");
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.document->Root()->children[5]->target->value, "2");
}

// The same document in every encoding the reader accepts.
std::string utf16(std::u16string_view s, bool bigEndian) {
  std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (char16_t c : s) {
    const char hi = static_cast<char>(c >> 8);
    const char lo = static_cast<char>(c & 0xFF);
    out += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
  }
  return out;
}

TEST(ParseTest, ByteOrderMarksSelectTheEncoding) {
  const std::u16string text = u"k: caf\u00e9 \u20ac\n";
  const std::string want = "caf\xC3\xA9 \xE2\x82\xAC";
  for (const std::string& bytes :
       {std::string("\xEF\xBB\xBF") + "k: " + want + "\n", utf16(text, false), utf16(text, true)}) {
    const ParseResult r = Parse(bytes);
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.document->Root()->children.size(), 2u);
    EXPECT_EQ(r.document->Root()->children[0]->value, "k");
    EXPECT_EQ(r.document->Root()->children[1]->value, want);
  }
}

}  // namespace
}  // namespace lumivane::platform::yaml
