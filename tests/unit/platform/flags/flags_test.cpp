/*
 * Scans argument lists with a flag set and compares outcome, error text, flag values and leftover
 * words with what each case expects. The table rows and the fault cases go through one helper that
 * registers the same three flags on a fresh set, so no case depends on an earlier one. Tests that
 * question the set itself, about which flags were given or about its usage text, register their
 * own flags instead. The last test covers quoting alone, from raw bytes to the escaped literal.
 */
#include "platform/flags/flags.h"

#include <gtest/gtest.h>

#include <tuple>

namespace lumivane::platform::flags {
namespace {

// Brings the scan's result out together with the variables the flags wrote to, because the set
// itself ends with parse().
struct Parsed {
  FlagSet::Result result;
  std::string file;
  bool paas = false;
  bool verbose = false;
};

Parsed parse(const std::vector<std::string>& args) {
  Parsed p;
  FlagSet set("prog");
  // The set keeps pointers into p, so p has to be declared before the set and outlive the Parse
  // call.
  set.String("f", &p.file, "config/config.yaml", "Override the config file");
  set.Bool("p", &p.paas, "Indicate docker image for PaaS");
  set.Bool("v", &p.verbose, "Log to stdout very verbosely!");
  p.result = set.Parse(args);
  return p;
}

struct Case {
  std::vector<std::string> args;
  FlagSet::Outcome outcome;
  std::string error;
  std::string file;
  bool paas;
  bool verbose;
  std::vector<std::string> rest;
};

class FlagParse : public ::testing::TestWithParam<Case> {};

TEST_P(FlagParse, Scans) {
  const Case& c = GetParam();
  const Parsed p = parse(c.args);
  EXPECT_EQ(p.result.outcome, c.outcome);
  EXPECT_EQ(p.result.error, c.error);
  // After Help or Error only the outcome and the message are compared; the empty and false fields
  // in those rows are fillers and promise nothing about the variables.
  if (c.outcome == FlagSet::Outcome::Ok) {
    EXPECT_EQ(p.file, c.file);
    EXPECT_EQ(p.paas, c.paas);
    EXPECT_EQ(p.verbose, c.verbose);
    EXPECT_EQ(p.result.rest, c.rest);
  }
}

using O = FlagSet::Outcome;
// Has to equal the default that parse() registers for f, or the Ok rows without -f fail.
const std::string kDef = "config/config.yaml";

// A string flag takes the next word whatever it looks like: "-f", "-v" sets the file to "-v" and
// leaves verbose false. A bool takes a value only after "=", so in "-p", "false", "-v" the word
// "false" ends the scan and both later words land in rest. "--" ends the scan too but is dropped,
// while a lone "-" stays in rest. A repeated flag keeps its last value.
INSTANTIATE_TEST_SUITE_P(
    Table, FlagParse,
    ::testing::Values(
        Case{{}, O::Ok, "", kDef, false, false, {}},
        Case{{"-f=other.yaml"}, O::Ok, "", "other.yaml", false, false, {}},
        Case{{"--f", "other.yaml"}, O::Ok, "", "other.yaml", false, false, {}},
        Case{{"-f", "a.yaml", "-f", "b.yaml"}, O::Ok, "", "b.yaml", false, false, {}},
        Case{{"-f", "-v"}, O::Ok, "", "-v", false, false, {}},
        Case{{"-f="}, O::Ok, "", "", false, false, {}},
        Case{{"-p", "false", "-v"}, O::Ok, "", kDef, true, false, {"false", "-v"}},
        Case{{"-p=false", "-v=T"}, O::Ok, "", kDef, false, true, {}},
        Case{{"-v", "--", "-p"}, O::Ok, "", kDef, false, true, {"-p"}},
        Case{{"-", "-p"}, O::Ok, "", kDef, false, false, {"-", "-p"}},
        Case{{"x", "-p"}, O::Ok, "", kDef, false, false, {"x", "-p"}},
        Case{{"-h"}, O::Help, "", "", false, false, {}},
        Case{{"--help"}, O::Help, "", "", false, false, {}},
        Case{{"-help=1"}, O::Help, "", "", false, false, {}},
        Case{{"-x"}, O::Error, "flag provided but not defined: -x", "", false, false, {}},
        Case{{"-f"}, O::Error, "flag needs an argument: -f", "", false, false, {}},
        Case{{"-p=maybe"},
             O::Error,
             "invalid boolean value \"maybe\" for -p: parse error",
             "",
             false,
             false,
             {}},
        Case{{"-p="},
             O::Error,
             "invalid boolean value \"\" for -p: parse error",
             "",
             false,
             false,
             {}},
        Case{{"---p"}, O::Error, "bad flag syntax: ---p", "", false, false, {}},
        Case{{"-=x"}, O::Error, "bad flag syntax: -=x", "", false, false, {}},
        Case{{"-v", "-x=1"}, O::Error, "flag provided but not defined: -x", "", false, false, {}}));

// A program that words its own messages learns which error and which word.
TEST(FlagParse, NamesTheFaultAndTheWord) {
  using F = FlagSet::Fault;
  // The word is expected as it was typed, with its dashes and value: "--x=1" stays whole here,
  // while the error text in the table shortens "-x=1" to "-x".
  const std::tuple<std::vector<std::string>, F, std::string> cases[] = {
      {{"-f", "a.yaml", "-v"}, F::None, ""},    {{"---p"}, F::Syntax, "---p"},
      {{"-v", "--x=1"}, F::Undefined, "--x=1"}, {{"--f"}, F::NeedsValue, "--f"},
      {{"-p=maybe"}, F::BadBool, "-p=maybe"},
  };
  for (const auto& [args, fault, word] : cases) {
    const Parsed p = parse(args);
    // front() labels a failure with the case's first word, so no argument list here may be empty.
    EXPECT_EQ(p.result.fault, fault) << args.front();
    EXPECT_EQ(p.result.word, word) << args.front();
  }
}

// One set is scanned three times, and each scan starts the record afresh: the empty third one
// turns f and p back to not set. A name that was never registered reads as not set rather than
// failing.
TEST(FlagParse, TellsWhichFlagsTheLastScanSet) {
  std::string file;
  bool paas = false;
  FlagSet set("prog");
  set.String("f", &file, "config/config.yaml", "");
  set.Bool("p", &paas, "");
  ASSERT_EQ(set.Parse({"-f", "config/config.yaml"}).outcome, FlagSet::Outcome::Ok);
  EXPECT_TRUE(set.IsSet("f"));  // given, although equal to the default
  EXPECT_FALSE(set.IsSet("p"));
  ASSERT_EQ(set.Parse({"-p", "-f="}).outcome, FlagSet::Outcome::Ok);
  EXPECT_TRUE(set.IsSet("p"));
  EXPECT_TRUE(set.IsSet("f"));  // an empty value counts
  ASSERT_EQ(set.Parse({}).outcome, FlagSet::Outcome::Ok);
  EXPECT_FALSE(set.IsSet("f"));
  EXPECT_FALSE(set.IsSet("p"));
  EXPECT_FALSE(set.IsSet("unknown"));
}

// The flags are registered as v, f, p to show that the output is sorted. The string flag has its
// type beside the name and its text on a line of its own, whereas one-letter bools keep theirs on
// the same line after a tab. A default of false is not printed.
TEST(FlagUsage, ListsFlagsInNameOrder) {
  std::string file;
  bool p = false, v = false;
  FlagSet set("./build/lumivane");
  set.Bool("v", &v, "Log to stdout very verbosely!");
  set.String("f", &file, "config/config.yaml", "Override the config file");
  set.Bool("p", &p, "Indicate docker image for PaaS");
  EXPECT_EQ(set.Usage(),
            "Usage of ./build/lumivane:\n"
            "  -f string\n"
            "    \tOverride the config file (default \"config/config.yaml\")\n"
            "  -p\tIndicate docker image for PaaS\n"
            "  -v\tLog to stdout very verbosely!\n");
}

TEST(FlagQuote, EscapesWhatATerminalWouldHide) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {std::string("\x1b[1m", 4), "\"\\x1b[1m\""},
      {"\xff", "\"\\xff\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\a\v\x7f", "\"\\a\\v\\x7f\""},
      // C1 controls and invisible characters are escaped; other non-ASCII
      // text is kept, even what the log line would escape (no-break space,
      // soft hyphen, private use).
      {"\xc2\x85\xe2\x80\xa9\xef\xbb\xbf", "\"\\u0085\\u2029\\ufeff\""},
      {"\xc2\xa0\xc2\xad\xee\x80\x80", "\"\xc2\xa0\xc2\xad\xee\x80\x80\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << in;
}

}  // namespace
}  // namespace lumivane::platform::flags
