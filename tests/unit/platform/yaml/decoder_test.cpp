/*
 * Decodes small YAML texts into plain records and compares the records, or the error text, with
 * expected results. A text goes through Parse into a document of nodes, and a Decoder made for
 * that document walks them: Record hands keys and values to a callback, which picks the member and
 * calls the reader for its type. Type errors gather in the Decoder during the walk and are fetched
 * with Error once it is over. The tables cover single members, whole documents and merges; the
 * last tests pile up aliases to check that expansion and depth are bounded.
 */
#include "platform/yaml/decoder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <ostream>

// Cases name only the members they set; the rest start at their zero value.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace lumivane::platform::yaml {
namespace {

using std::chrono::nanoseconds;

// A small schema of its own: two records, a list of them, every member type.
struct Leaf {
  std::string name;
  // Null leaves this absent, while a quoted empty text makes it present and empty.
  std::optional<std::string> note;
  nanoseconds wait{0};
  std::int64_t count = 0;
  // A limit of 0 is a present value and differs from no limit.
  std::optional<std::int64_t> limit;
  // Compares every member, so a case also proves that the members it does not name kept their zero
  // value.
  bool operator==(const Leaf&) const = default;
};

// Missing optional members are printed as "absent", unquoted, so they cannot be mistaken for an
// empty note or a limit of 0.
void PrintTo(const Leaf& l, std::ostream* os) {
  *os << fmt::format("{{name={:?} note={} wait={} count={} limit={}}}", l.name,
                     l.note ? fmt::format("{:?}", *l.note) : "absent", l.wait.count(), l.count,
                     l.limit ? std::to_string(*l.limit) : "absent");
}

struct Root {
  Leaf a;
  Leaf b;
  std::vector<Leaf> items;
  bool operator==(const Root&) const = default;
};

// Items are compared in full but printed as a count.
void PrintTo(const Root& r, std::ostream* os) {
  *os << "{a=";
  PrintTo(r.a, os);
  *os << " b=";
  PrintTo(r.b, os);
  *os << " items=" << r.items.size() << "}";
}

// A key that matches none of the names falls through without a call, which is how unknown keys are
// ignored. Names are compared exactly, so "Name" is unknown. The type of the member selects the
// String or Int64 overload, and with it whether null means zero or absent.
void decodeLeaf(Decoder& d, const Node& node, Leaf& out) {
  // The record itself is passed along with the callback, so that a null in place of the mapping
  // can put all its members back to zero.
  d.Record(node, "leaf", out, [&](std::string_view key, const Node& v) {
    if (key == "name") d.String(v, out.name);
    if (key == "note") d.String(v, out.note);
    if (key == "wait") d.Duration(v, out.wait);
    if (key == "count") d.Int64(v, out.count);
    if (key == "limit") d.Int64(v, out.limit);
  });
}

struct Decoded {
  Root root;
  // Empty on success; otherwise the message of the parser or, if parsing went well, of the
  // decoder.
  std::string error;
};

// Runs the whole path from text to record. A parse error ends it early, with the root still at its
// zero values.
Decoded decode(std::string_view text) {
  Decoded r;
  const ParseResult parsed = Parse(text);
  if (!parsed.error.empty()) {
    r.error = parsed.error;
    return r;
  }
  // A document without a root has nothing to decode and is no error. The check has to come before
  // the root is dereferenced below.
  if (parsed.document->Root() == nullptr) return r;
  Decoder d(*parsed.document);
  d.Record(*parsed.document->Root(), "root", r.root, [&](std::string_view key, const Node& v) {
    if (key == "a") decodeLeaf(d, v, r.root.a);
    if (key == "b") decodeLeaf(d, v, r.root.b);
    if (key == "items") {
      d.List(v, "leaf list", r.root.items,
             [&](const Node& item, Leaf& leaf) { decodeLeaf(d, item, leaf); });
    }
  });
  // Type errors do not stop the walk, so they are asked for after it. The root may be partly
  // filled by then, which is why the tests compare it only when no error is expected.
  r.error = d.Error();
  return r;
}

// ---- one member of `a` at a time --------------------------------------------

struct MemberCase {
  const char* name;
  std::string member;  // "key: value" under a
  // Not compared when an error is expected, so those cases leave it as {}.
  Leaf want;
  std::string error;  // the line of the problem is 2
};

void PrintTo(const MemberCase& c, std::ostream* os) { *os << c.name; }

class MemberTest : public ::testing::TestWithParam<MemberCase> {};

TEST_P(MemberTest, DecodesOrReportsTypeError) {
  const MemberCase& c = GetParam();
  const Decoded got = decode("a:\n  " + c.member + "\n");
  EXPECT_EQ(got.error, c.error);
  if (c.error.empty()) {
    EXPECT_EQ(got.root.a, c.want);
  }
}

// Each of these helpers sets one member, and the comparison then requires the other four to be
// untouched.
Leaf wait(std::int64_t ns) { return Leaf{.wait = nanoseconds{ns}}; }
Leaf limit(std::optional<std::int64_t> v) { return Leaf{.limit = v}; }
Leaf name(std::string v) { return Leaf{.name = std::move(v)}; }
Leaf note(std::optional<std::string> v) { return Leaf{.note = std::move(v)}; }
// Builds the complete message for a single type error: the heading, then one indented line.
std::string unmarshal(std::string_view what) {
  return fmt::format("yaml: unmarshal errors:\n  line 2: cannot unmarshal {}", what);
}

constexpr std::int64_t kSecond = 1'000'000'000;

// A bare number counts nanoseconds in whichever notation it is written: 0x10 is 16, and 0o17 and
// 017 are both 15. A text needs a unit unless it is zero, so quoting 60 turns an accepted number
// into a refused text, while '0' passes. Fractions are cut towards zero, -1.9 giving -1. Messages
// show at most ten characters of a value; a longer one keeps seven and gets dots, so the 19 digits
// of 9223372036854775808 appear as 9223372...
INSTANTIATE_TEST_SUITE_P(
    Durations, MemberTest,
    ::testing::Values(
        MemberCase{"BareNumberIsNanoseconds", "wait: 60", wait(60), ""},
        MemberCase{"Hex", "wait: 0x10", wait(16), ""},
        MemberCase{"OctalPrefix", "wait: 0o17", wait(15), ""},
        MemberCase{"LeadingZeroOctal", "wait: 017", wait(15), ""},
        MemberCase{"Binary", "wait: 0b101", wait(5), ""},
        MemberCase{"Underscores", "wait: 1_000", wait(1000), ""},
        MemberCase{"FractionCut", "wait: 1.9", wait(1), ""},
        MemberCase{"NegativeFractionCut", "wait: -1.9", wait(-1), ""},
        MemberCase{"Exponent", "wait: 1.5e9", wait(1'500'000'000), ""},
        MemberCase{"Largest", "wait: 9223372036854775807", wait(INT64_MAX), ""},
        MemberCase{"DurationText", "wait: 1m30s", wait(90 * kSecond), ""},
        MemberCase{"QuotedDurationText", "wait: \"-1.5s\"", wait(-3 * kSecond / 2), ""},
        MemberCase{"QuotedZero", "wait: '0'", wait(0), ""},
        MemberCase{"Null", "wait: ~", wait(0), ""}, MemberCase{"Empty", "wait:", wait(0), ""},
        MemberCase{"ExplicitInt", "wait: !!int 60", wait(60), ""},
        MemberCase{"ExplicitFloat", "wait: !!float 7", wait(7), ""},
        MemberCase{"CustomTagReadAsText", "wait: !period 5s", wait(5 * kSecond), ""},
        MemberCase{"QuotedNumber", "wait: \"60\"", {}, unmarshal("!!str `60` into duration")},
        MemberCase{"ExplicitStr", "wait: !!str 60", {}, unmarshal("!!str `60` into duration")},
        MemberCase{"Blank", "wait: 5 s", {}, unmarshal("!!str `5 s` into duration")},
        MemberCase{"Bool", "wait: yes", {}, unmarshal("!!bool `yes` into duration")},
        MemberCase{
            "Date", "wait: 2024-01-01", {}, unmarshal("!!timestamp `2024-01-01` into duration")},
        MemberCase{"Sequence", "wait: [1s]", {}, unmarshal("!!seq into duration")},
        MemberCase{"Mapping", "wait: {s: 1}", {}, unmarshal("!!map into duration")},
        MemberCase{"Infinite", "wait: .inf", {}, unmarshal("!!float `.inf` into duration")},
        MemberCase{
            "NegativeInfinite", "wait: -.inf", {}, unmarshal("!!float `-.inf` into duration")},
        MemberCase{"IntTooLarge",
                   "wait: 9223372036854775808",
                   {},
                   unmarshal("!!int `9223372...` into duration")},
        MemberCase{"FloatTooLarge", "wait: 1e19", {}, unmarshal("!!float `1e19` into duration")},
        // The edges of the range are decided on the digits, never through a
        // double, which would round -2^63-1 onto -2^63 and 2^63-0.1 onto 2^63.
        MemberCase{"Smallest", "wait: -9223372036854775808", wait(INT64_MIN), ""},
        MemberCase{"IntBelowRange",
                   "wait: -9223372036854775809",
                   {},
                   unmarshal("!!float `-922337...` into duration")},
        MemberCase{"FractionBelowRange",
                   "wait: -9223372036854775809.5",
                   {},
                   unmarshal("!!float `-922337...` into duration")},
        MemberCase{"FractionCutOntoLargest", "wait: 9223372036854775807.9", wait(INT64_MAX), ""},
        MemberCase{"FractionCutOntoSmallest", "wait: -9223372036854775808.9", wait(INT64_MIN), ""},
        MemberCase{"ExponentOntoLargest", "wait: 9.223372036854775807e18", wait(INT64_MAX), ""},
        MemberCase{"ExponentPastLargest",
                   "wait: 9.223372036854775808e18",
                   {},
                   unmarshal("!!float `9.22337...` into duration")},
        MemberCase{"LargeExponent", "wait: 1e300", {}, unmarshal("!!float `1e300` into duration")},
        MemberCase{"SmallExponent", "wait: -5e-300", wait(0), ""},
        MemberCase{"ExplicitFloatOfLargest", "wait: !!float 9223372036854775807", wait(INT64_MAX),
                   ""},
        MemberCase{"MergeWordAsValue", "wait: <<", {}, unmarshal("!!merge `<<` into duration")},
        MemberCase{"EnvironmentReference",
                   "wait: ENV:T:5s",
                   {},
                   unmarshal("!!str `ENV:T:5s` into duration")}),
    [](const auto& info) { return info.param.name; });

// Numbers follow the rules of durations, but no unit is read, so 5MB is a text and refused. The
// fraction is cut before the range is checked: -9223372036854775808.5 loses its half and lands on
// the smallest value. The two whole numbers just outside the range are reported with different
// tags, the upper one as !!int and the lower one as !!float.
INSTANTIATE_TEST_SUITE_P(
    Integers, MemberTest,
    ::testing::Values(MemberCase{"Plain", "limit: 5", limit(5), ""},
                      MemberCase{"FractionCut", "limit: 5.9", limit(5), ""},
                      MemberCase{"NegativeFractionCut", "limit: -5.9", limit(-5), ""},
                      MemberCase{"Exponent", "limit: 1e2", limit(100), ""},
                      MemberCase{"Hex", "limit: 0x10", limit(16), ""},
                      MemberCase{"ZeroIsPresent", "limit: 0", limit(0), ""},
                      MemberCase{"NullIsAbsent", "limit: ~", limit(std::nullopt), ""},
                      MemberCase{"Quoted", "limit: \"5\"", {}, unmarshal("!!str `5` into int64")},
                      MemberCase{"Unit", "limit: 5MB", {}, unmarshal("!!str `5MB` into int64")},
                      MemberCase{"Bool", "limit: true", {}, unmarshal("!!bool `true` into int64")},
                      MemberCase{"Sequence", "limit: [5]", {}, unmarshal("!!seq into int64")},
                      MemberCase{"AboveRange",
                                 "limit: 9223372036854775808",
                                 {},
                                 unmarshal("!!int `9223372...` into int64")},
                      MemberCase{"BelowRange",
                                 "limit: -9223372036854775809",
                                 {},
                                 unmarshal("!!float `-922337...` into int64")},
                      MemberCase{"FractionBelowRange", "limit: -9223372036854775808.5",
                                 limit(INT64_MIN), ""}),
    [](const auto& info) { return info.param.name; });

// A string member takes the scalar as written and not its value: 0x1F90 keeps its prefix, 1.50 its
// last zero, and yes does not become true. Unquoted null words are the exception: they give an
// empty text, or no value for the optional member. Letter case decides there, since NULL is a null
// word and nUll is not. A tag that contradicts its text fails differently from a type error, with
// a message that has neither the heading nor a line.
INSTANTIATE_TEST_SUITE_P(
    Texts, MemberTest,
    ::testing::Values(MemberCase{"Number", "name: 8080", name("8080"), ""},
                      MemberCase{"QuotedNumber", "name: '8080'", name("8080"), ""},
                      MemberCase{"HexKeptAsWritten", "name: 0x1F90", name("0x1F90"), ""},
                      MemberCase{"FloatKeptAsWritten", "name: 1.50", name("1.50"), ""},
                      MemberCase{"BoolWord", "name: yes", name("yes"), ""},
                      MemberCase{"Escapes", "name: \"a\\tb\\u00e9\"", name("a\tb\xC3\xA9"), ""},
                      MemberCase{"SingleQuotes", "name: 'it''s'", name("it's"), ""},
                      MemberCase{"NullWords", "name: NULL", name(""), ""},
                      MemberCase{"NotANullWord", "name: nUll", name("nUll"), ""},
                      MemberCase{"QuotedTilde", "name: \"~\"", name("~"), ""},
                      MemberCase{"OptionalNull", "note: ~", note(std::nullopt), ""},
                      MemberCase{"OptionalEmptyQuoted", "note: ''", note(""), ""},
                      MemberCase{"OptionalWord", "note: null0", note("null0"), ""},
                      MemberCase{"Sequence", "name: [a]", {}, unmarshal("!!seq into string")},
                      MemberCase{"Mapping", "note: {a: b}", {}, unmarshal("!!map into string")},
                      MemberCase{"TagConflict",
                                 "name: !!int abc",
                                 {},
                                 "yaml: cannot decode !!str `abc` as a !!int"}),
    [](const auto& info) { return info.param.name; });

// ---- whole documents ---------------------------------------------------------

struct DocumentCase {
  const char* name;
  std::string text;
  Root want;
  // The whole message, because type errors here fall on various lines and several can be joined
  // under one heading.
  std::string error;
};

void PrintTo(const DocumentCase& c, std::ostream* os) { *os << c.name; }

class DocumentTest : public ::testing::TestWithParam<DocumentCase> {};

TEST_P(DocumentTest, Decodes) {
  const DocumentCase& c = GetParam();
  const Decoded got = decode(c.text);
  EXPECT_EQ(got.error, c.error);
  if (c.error.empty()) {
    EXPECT_EQ(got.root, c.want);
  }
}

// A bad merge is reported by this text alone, without a line and without the type errors found
// before it.
const std::string kMergeProblem = "yaml: map merge requires map or sequence of maps as the value";

INSTANTIATE_TEST_SUITE_P(
    Records, DocumentTest,
    ::testing::Values(
        DocumentCase{"NullDocument", "~\n", {}, ""},
        DocumentCase{"UnknownKeysAtAnyLevel",
                     "zz: [1, {q: 2}]\na:\n  name: x\n  other: {deep: [1]}\n  Name: y\n",
                     {.a = name("x")},
                     ""},
        DocumentCase{"ScalarKeysMatchAsWritten",
                     "a: {\"name\": x, !!str count: 3, 1: 2}",
                     {.a = Leaf{.name = "x", .count = 3}},
                     ""},
        DocumentCase{
            "ScalarGivenTwiceLaterWins", "a:\n  name: x\n  name: y\n", {.a = name("y")}, ""},
        DocumentCase{"RecordGivenTwiceKeepsUnnamedMembers",
                     "a: {name: x, count: 1}\nb: {}\na: {count: 2}\n",
                     {.a = Leaf{.name = "x", .count = 2}},
                     ""},
        DocumentCase{"NullAfterValueResets",
                     "a: {name: x, limit: 3}\na: ~\nb:\n  name: y\n  name:\n",
                     {},
                     ""},
        DocumentCase{"ListGivenTwiceIsReplaced",
                     "items: [{name: x}, {name: y}]\nitems: [{}]\n",
                     {.items = {Leaf{}}},
                     ""},
        DocumentCase{"NullListItemIsZero",
                     "items:\n  - ~\n  -\n  - name: x\n",
                     {.items = {Leaf{}, Leaf{}, name("x")}},
                     ""},
        DocumentCase{"NullList", "items: [{name: x}]\nitems: ~\n", {}, ""},
        DocumentCase{"AliasUsedTwice",
                     "base: &b {name: x}\na: *b\nb: *b\nitems: [*b]\n",
                     {.a = name("x"), .b = name("x"), .items = {name("x")}},
                     ""},
        DocumentCase{"TopLevelScalar",
                     "hello\n",
                     {},
                     "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `hello` into root"},
        DocumentCase{"TopLevelSequence",
                     "- a\n",
                     {},
                     "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into root"},
        DocumentCase{"RecordAsScalar",
                     "a: 5\n",
                     {},
                     "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `5` into leaf"},
        DocumentCase{"ListAsScalar",
                     "items: x\n",
                     {},
                     "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `x` into leaf "
                     "list"},
        DocumentCase{"ListAsMapping",
                     "items:\n  name: x\n",
                     {},
                     "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!map into leaf list"},
        DocumentCase{"ListItemAsScalar",
                     "items:\n  - x\n",
                     {},
                     "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `x` into leaf"},
        DocumentCase{"CollectionKeysAreIgnored",
                     "? [a]\n: 1\n{name: z}: 2\na:\n  [name]: x\n  ? {count: 1}\n  : 3\n"
                     "  name: y\nitems:\n  - {[wait]: 1s, name: i}\n",
                     {.a = name("y"), .items = {name("i")}},
                     ""},
        DocumentCase{"ErrorThroughAliasNamesTheAnchoredLine",
                     "base: &w nope\na:\n  wait: *w\n",
                     {},
                     "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `nope` into "
                     "duration"},
        DocumentCase{"TypeErrorsInDocumentOrderAndCut",
                     "a:\n  wait: abcdefghijk\n  count: x\nb:\n  wait: abcdefghij\nitems:\n"
                     "  - limit: \"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
                     "\xC3\xA9\xC3\xA9\xC3\xA9\"\n",
                     {},
                     "yaml: unmarshal errors:\n"
                     "  line 2: cannot unmarshal !!str `abcdefg...` into duration\n"
                     "  line 3: cannot unmarshal !!str `x` into int64\n"
                     "  line 5: cannot unmarshal !!str `abcdefghij` into duration\n"
                     "  line 7: cannot unmarshal !!str "
                     "`\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9...` into int64"}),
    [](const auto& info) { return info.param.name; });

// A merge takes effect where its key stands: it overrides the keys before it and is overridden by
// those after it. Within a list of mappings the earlier one wins, so b1 decides the name and b2
// adds just the count of 2. A quoted "<<" is an ordinary unknown key. The value may be a mapping,
// an alias to one, or a list of these written in place; an alias to a list is refused. A mapping
// that merges itself ends with an error naming the anchor, since following it would never finish.
INSTANTIATE_TEST_SUITE_P(
    Merges, DocumentTest,
    ::testing::Values(
        DocumentCase{"KeysBeforeMergeAreOverridden",
                     "base: &b {name: x, count: 1}\na: {name: y, <<: *b}\n",
                     {.a = Leaf{.name = "x", .count = 1}},
                     ""},
        DocumentCase{"KeysAfterMergeOverride",
                     "base: &b {name: x, count: 1}\na: {<<: *b, name: y}\n",
                     {.a = Leaf{.name = "y", .count = 1}},
                     ""},
        DocumentCase{"EarlierMapsInListWin",
                     "b1: &b1 {name: one}\nb2: &b2 {name: two, count: 2}\na: {<<: [*b1, *b2]}\n",
                     {.a = Leaf{.name = "one", .count = 2}},
                     ""},
        DocumentCase{"InlineMapping", "a: {<<: {name: x}}\n", {.a = name("x")}, ""},
        DocumentCase{"ExplicitMergeTag", "a: {!!merge <<: {name: x}}\n", {.a = name("x")}, ""},
        DocumentCase{"QuotedMergeKeyIsOrdinary", "a: {\"<<\": {name: x}}\n", {}, ""},
        DocumentCase{
            "MergesChain",
            "b0: &b0 {count: 7, name: zero}\nb1: &b1 {<<: *b0, name: one}\na:\n  <<: *b1\n",
            {.a = Leaf{.name = "one", .count = 7}},
            ""},
        DocumentCase{"MergeInListItems",
                     "base: &b {wait: 1s}\nitems:\n  - <<: *b\n  - {<<: *b}\n",
                     {.items = {wait(kSecond), wait(kSecond)}},
                     ""},
        DocumentCase{"MergeOfScalar", "a: {<<: 5}\n", {}, kMergeProblem},
        DocumentCase{"MergeOfNull", "a: {<<: ~}\n", {}, kMergeProblem},
        DocumentCase{
            "MergeOfAliasedSequence", "s: &s [{name: x}]\na: {<<: *s}\n", {}, kMergeProblem},
        DocumentCase{"MergeListWithScalar", "a: {<<: [{name: x}, 5]}\n", {}, kMergeProblem},
        DocumentCase{"MergeListOfLists", "a: {<<: [[{name: x}]]}\n", {}, kMergeProblem},
        DocumentCase{
            "FatalProblemReplacesTypeErrors", "a: {count: x}\nb: {<<: 5}\n", {}, kMergeProblem},
        DocumentCase{"MergeOfItself",
                     "a: &x {name: n, <<: *x}\n",
                     {},
                     "yaml: anchor 'x' value contains itself"},
        DocumentCase{"MergeListOfItself",
                     "a: &x {<<: [{name: n}, *x]}\n",
                     {},
                     "yaml: anchor 'x' value contains itself"}),
    [](const auto& info) { return info.param.name; });

// ---- aliasing and depth bounds ---------------------------------------------

// Level 0 holds a type error, so that without the bound every expansion
// would also add a message.
std::string mergeBomb(int levels, int width) {
  std::string doc = "l0: &l0 {name: x, wait: bad}\n";
  for (int i = 1; i <= levels; ++i) {
    // Doubled braces stand for single ones in the format text. With a width of 2 the first round
    // writes l1: &l1 {<<: [*l0, *l0]}. Every level multiplies the work by the width, so 9 levels
    // of 10 would visit l0 10^9 times from ten lines of text.
    doc += fmt::format("l{}: &l{} {{<<: [", i, i);
    for (int j = 0; j < width; ++j) doc += fmt::format("{}*l{}", j ? ", " : "", i - 1);
    doc += "]}\n";
  }
  return doc;
}

// The levels sit under keys the root does not know, so it is the alias in a or items that sets off
// the expansion. The message is compared whole, so no type error from l0 may be added to it.
TEST(AliasBoundTest, MergeBombIsRefused) {
  EXPECT_EQ(decode(mergeBomb(9, 10) + "a: *l9\n").error,
            "yaml: document contains excessive aliasing");
  EXPECT_EQ(decode(mergeBomb(9, 10) + "items: [*l9, *l9]\n").error,
            "yaml: document contains excessive aliasing");
}

TEST(AliasBoundTest, UnusedBombCostsNothing) {
  // No member refers to the levels here. Parsing leaves the aliases unexpanded and the walk skips
  // unknown keys, so not even the type error in l0 is reported.
  EXPECT_EQ(decode(mergeBomb(9, 10) + "a: {name: ok}\n").error, "");
}

TEST(AliasBoundTest, HeavyButOrdinaryReuseIsAccepted) {
  // Five members merged 2000 times make 10000 members read through aliases. That grows in step
  // with the length of the text, and the bound must tell it from the growth by powers above.
  std::string doc = "base: &b {name: x, count: 1, wait: 2s, limit: 3, note: n}\nitems:\n";
  for (int i = 0; i < 2000; ++i) doc += "  - <<: *b\n";
  const Decoded got = decode(doc);
  // These two checks are ASSERTs because back() on an empty list below would be undefined.
  ASSERT_EQ(got.error, "");
  ASSERT_EQ(got.root.items.size(), 2000u);
  EXPECT_EQ(got.root.items.back().limit, 3);
}

// A record that holds a list of its own kind, so the schema sets no limit to the nesting.
struct Tree {
  std::vector<Tree> kids;
};

// Calls itself through the callback of List, once per level. Nothing here counts the depth, so
// stopping is up to the Decoder.
void decodeTree(Decoder& d, const Node& n, Tree& t) {
  d.List(n, "tree", t.kids, [&](const Node& item, Tree& child) { decodeTree(d, item, child); });
}

// Aliases can nest values deeper than any text does; a recursive schema
// meets the decoding bound instead of the end of its stack.
std::string decodeAliasChain(int links) {
  std::string doc = "a0: &a0 []\n";
  // Each line wraps the previous anchor in one more list. The text stays one list deep per line,
  // while the value of a2 is already three deep: a2 around a1 around the empty a0.
  for (int i = 1; i <= links; ++i) doc += fmt::format("a{}: &a{} [*a{}]\n", i, i, i - 1);
  const ParseResult parsed = Parse(doc);
  // EXPECT is used because ASSERT returns without a value, which a function returning a string
  // cannot do. The next line leaves early instead, before the document is used.
  EXPECT_EQ(parsed.error, "");
  if (!parsed.error.empty()) return parsed.error;
  Decoder d(*parsed.document);
  Tree t;
  // The last child of the root is the value of the last key, the outermost list, so the walk
  // passes through every link down to a0.
  decodeTree(d, *parsed.document->Root()->children.back(), t);
  return d.Error();
}

TEST(DepthBoundTest, AliasChainsNestOnlySoDeep) {
  EXPECT_EQ(decodeAliasChain(Decoder::kMaxDecodeDepth - 1), "");
  EXPECT_EQ(decodeAliasChain(Decoder::kMaxDecodeDepth),
            "yaml: line 1: values nest deeper than 1000 levels");
}

}  // namespace
}  // namespace lumivane::platform::yaml
