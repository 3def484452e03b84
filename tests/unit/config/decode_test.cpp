// The configuration file's schema: YAML documents to records or error texts.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ostream>

#include "config/config.h"

namespace lumivane::config {

// GoogleTest finds PrintTo through the namespace of the printed type, so this overload and the
// next stand outside the anonymous namespace. Durations print as nanosecond counts, which keeps 30
// and 30s apart in a failure message.
void PrintTo(const Host& h, std::ostream* os) {
  *os << fmt::format("{{host={:?} port={:?} url={:?} timeout={} interval={}}}", h.Host, h.Port,
                     h.Url, h.Timeout.count(), h.Interval.count());
}

void PrintTo(const ConfigFile& f, std::ostream* os) {
  *os << "{rest=";
  PrintTo(f.Rest, os);
  *os << " muc_comm=";
  PrintTo(f.MucComm, os);
  *os << " return=";
  PrintTo(f.Return, os);
  *os << " qelo=";
  PrintTo(f.Qelo, os);
  *os << fmt::format(" logging={{default={:?} stdout={:?} files=[", f.Logging.DefaultLevel,
                     f.Logging.StdoutLevel);
  // An unset filter or size differs from an empty or zero one, so the unset ones print as a bare
  // `absent` and a filter's text prints in quotes.
  for (const auto& l : f.Logging.LogFiles) {
    *os << fmt::format("{{{:?} {} {}}}", l.Filename,
                       l.LevelFilter ? fmt::format("{:?}", *l.LevelFilter) : "absent",
                       l.SizeLimit ? std::to_string(*l.SizeLimit) : "absent");
  }
  *os << "]}}";
}

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// One port is quoted and the others are not, yet all are expected as text. The second log file has
// an empty filter and no size limit, which sets a value given as empty against one left out.
const std::string kFull =
    "# the listener and its peers\n"
    "rest:\n"
    "  host: 0.0.0.0\n"
    "  port: 8080\n"
    "muc_comm:\n"
    "  host: muc.local\n"
    "  port: \"8081\"\n"
    "  url: http://ignored.example\n"
    "return:\n"
    "  host: 10.0.0.5\n"
    "  port: 8080\n"
    "  timeout: 90s\n"
    "qelo:\n"
    "  url: http://qelo.local/api\n"
    "  interval: 10s\n"
    "  timeout: 5s\n"
    "logging:\n"
    "  default_level: debug\n"
    "  stdout_level: warn\n"
    "  log_files:\n"
    "    - filename: logs/a.log\n"
    "      level_filter: error\n"
    "      size_limit_in_mb: 10\n"
    "    - filename: logs/b.log\n"
    "      level_filter: ''\n";

ConfigFile full() {
  ConfigFile f;
  // The values stand in the order host, port, url, timeout, interval. For Qelo that makes 5 the
  // timeout and 10 the interval, although the text above names the interval first.
  f.Rest = {"0.0.0.0", "8080", "", nanoseconds{0}, nanoseconds{0}};
  f.MucComm = {"muc.local", "8081", "http://ignored.example", nanoseconds{0}, nanoseconds{0}};
  f.Return = {"10.0.0.5", "8080", "", seconds(90), nanoseconds{0}};
  f.Qelo = {"", "", "http://qelo.local/api", seconds(5), seconds(10)};
  f.Logging.DefaultLevel = "debug";
  f.Logging.StdoutLevel = "warn";
  // The filter written as '' is a set, empty string; the size that is not written stays nullopt.
  f.Logging.LogFiles = {{"logs/a.log", "error", 10}, {"logs/b.log", "", std::nullopt}};
  return f;
}

// ASCII text as UTF-16 with a byte-order mark.
std::string utf16(std::string_view ascii, bool bigEndian) {
  // The mark is U+FEFF in the chosen byte order: FE FF for big-endian, FF FE for little-endian.
  std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (char c : ascii) {
    // The braces build a two-character string, NUL included; a string literal would be cut at the
    // NUL. An `r` (0x72) becomes 00 72 in big-endian and 72 00 in little-endian. The zero high
    // byte holds for ASCII only.
    out += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
  }
  return out;
}

// One document with its outcome: either `error` is empty and `want` is the decoded record, or
// `error` is the whole error text and `want` is a default record.
struct Case {
  const char* name;
  std::string text;
  ConfigFile want;
  std::string error;
};

// Prints the name alone, because some of the documents run to about 20,000 characters.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DecodeConfigFileTest : public ::testing::TestWithParam<Case> {};

TEST_P(DecodeConfigFileTest, DecodesOrFails) {
  const Case& c = GetParam();
  const FileResult got = DecodeConfigFile(c.text);
  EXPECT_EQ(got.Error, c.error);
  EXPECT_EQ(got.File, c.want);  // a failed decoding leaves nothing behind
}

// GoogleTest builds the test's name from this, so case names may hold only letters, digits and
// underscores and must differ within one suite.
std::string name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

// Starts from a default record, so a case lists only the fields its text sets, and a key that
// should have been ignored shows up as a difference.
ConfigFile with(const std::function<void(ConfigFile&)>& change) {
  ConfigFile f;
  change(f);
  return f;
}

// The byte-order-mark cases expect the same record as the plain text, so the encoding leaves no
// trace. The case with a second document ends in `--- [`, which is broken YAML, yet no error is
// expected: what follows the first document has no effect. Nulls leave a field, an entry or the
// log file list at its default.
INSTANTIATE_TEST_SUITE_P(
    Accepted, DecodeConfigFileTest,
    ::testing::Values(
        Case{"Full", kFull, full(), ""},
        Case{"Utf8ByteOrderMark", "\xEF\xBB\xBF" + kFull, full(), ""},
        Case{"Utf16LittleEndian", utf16(kFull, false), full(), ""},
        Case{"Utf16BigEndian", utf16(kFull, true), full(), ""},
        Case{"SecondDocumentIgnored", "---\n" + kFull + "---\nrest: {host: other}\n--- [", full(),
             ""},
        Case{"EmptyFile", "", {}, ""},
        Case{"CommentsAndBlankLines", "# nothing here\n\n   \n# at all\n", {}, ""},
        Case{"NullDocument", "~\n", {}, ""}, Case{"NullWordDocument", "--- NULL\n...\n", {}, ""},
        Case{"EmptyDocument", "---\n", {}, ""},
        Case{"UnknownAndMisspeltKeysIgnored",
             "muc-comm:\n  host: x\nRest: {host: y}\nrest:\n  hostname: z\n  port: 1\n"
             "logging:\n  log_files:\n    - file: a\n",
             with([](ConfigFile& f) {
               // Keys must match exactly, case and hyphen included: `muc-comm`, `Rest` and
               // `hostname` set nothing and raise no error.
               f.Rest.Port = "1";
               // The list item still counts although its only key, `file`, is unknown: it becomes
               // one entry with default fields.
               f.Logging.LogFiles = {{}};
             }),
             ""},
        Case{"CollectionKeysIgnored",
             "? [a, b]\n: 1\n[port]: 2\nrest:\n  {host: h}: 3\n  port: 4\n"
             "logging:\n  log_files:\n    - {[filename]: x, filename: f}\n",
             with([](ConfigFile& f) {
               // A sequence or mapping used as a key is skipped together with its value. `[port]:
               // 2` therefore does not set a port, while the plain `port: 4` beside such a key is
               // still read.
               f.Rest.Port = "4";
               f.Logging.LogFiles = {{"f", std::nullopt, std::nullopt}};
             }),
             ""},
        Case{"PortsAsWritten",
             "rest: {port: 8080}\nmuc_comm: {port: '8080'}\nreturn: {port: 0x1F90}\n"
             "qelo: {port: yes}\n",
             with([](ConfigFile& f) {
               // A port keeps its spelling: 0x1F90 is not turned into 8080, and `yes` is not taken
               // for a boolean.
               f.Rest.Port = "8080";
               f.MucComm.Port = "8080";
               f.Return.Port = "0x1F90";
               f.Qelo.Port = "yes";
             }),
             ""},
        Case{"NullValues",
             "rest: {host: ~, port: null, url: Null, timeout: NULL, interval: }\nqelo: ~\n"
             "logging:\n  log_files: ~\n",
             {},
             ""},
        Case{"DurationForms",
             "rest: {timeout: 30, interval: 30s}\nreturn: {timeout: '0'}\n"
             "qelo: {timeout: 1.5e3, interval: -2m30s}\nmuc_comm: {timeout: 0x10}\n",
             with([](ConfigFile& f) {
               // A bare number counts nanoseconds, so 30 is 30 ns while 30s is thirty seconds. The
               // exponent and hexadecimal forms work the same way: 1.5e3 gives 1500 ns and 0x10
               // gives 16 ns.
               f.Rest.Timeout = nanoseconds{30};
               f.Rest.Interval = seconds(30);
               f.Qelo.Timeout = nanoseconds{1500};
               // The sign covers the whole duration: -(2 × 60 + 30) = -150 seconds, not -120 + 30.
               f.Qelo.Interval = seconds(-150);
               f.MucComm.Timeout = nanoseconds{16};
             }),
             ""},
        Case{"LogFileEntries",
             "logging:\n  log_files:\n    - ~\n    -\n    - {size_limit_in_mb: 5.9}\n"
             "    - {size_limit_in_mb: -0.5, level_filter: ~}\n    - {size_limit_in_mb: 0}\n",
             with([](ConfigFile& f) {
               // Both null items count as entries, which makes five in all. Fractions are cut
               // towards zero, 5.9 to 5 and -0.5 to 0, and a size of 0 stays set rather than
               // absent.
               f.Logging.LogFiles = {
                   {}, {}, {"", std::nullopt, 5}, {"", std::nullopt, 0}, {"", std::nullopt, 0}};
             }),
             ""},
        Case{"KeysGivenTwice",
             "rest:\n  host: a\n  port: 1\nrest:\n  port: 2\n"
             "logging:\n  stdout_level: info\n  log_files: [{filename: a}, {filename: b}]\n"
             "logging:\n  log_files: [{filename: c}]\n",
             with([](ConfigFile& f) {
               // The second `rest` is laid over the first: it names only the port, so host `a`
               // survives.
               f.Rest.Host = "a";
               f.Rest.Port = "2";
               f.Logging.StdoutLevel = "info";
               // Lists are replaced, not joined: the second `log_files` drops entries `a` and `b`,
               // while `stdout_level` from the first `logging` stays.
               f.Logging.LogFiles = {{"c", std::nullopt, std::nullopt}};
             }),
             ""},
        Case{"AnchorsAndMerges",
             "defaults: &d\n  host: h\n  port: \"1\"\n  timeout: 5s\n"
             "rest:\n  port: 2\n  <<: *d\n"
             "return:\n  <<: *d\n  port: 3\n"
             "qelo: *d\n"
             "one: &one {host: first}\ntwo: &two {host: second, url: u}\n"
             "muc_comm: {<<: [*one, *two]}\n",
             with([](ConfigFile& f) {
               // A merge takes effect where it stands. In `rest` it follows `port: 2` and puts 1
               // over it; in `return` the `port: 3` comes after the merge and wins.
               f.Rest = {"h", "1", "", seconds(5), nanoseconds{0}};
               f.Return = {"h", "3", "", seconds(5), nanoseconds{0}};
               f.Qelo = {"h", "1", "", seconds(5), nanoseconds{0}};
               // In a list of merges the earlier mapping wins: both have a host and `first` is
               // kept, while the url comes from the second, the only one to have it.
               f.MucComm.Host = "first";
               f.MucComm.Url = "u";
             }),
             ""},
        Case{"DeepNestingUnderUnknownKey",
             "rest: {host: a}\nzz: " + std::string(9'999, '[') + std::string(9'999, ']') + "\n",
             with([](ConfigFile& f) { f.Rest.Host = "a"; }), ""}),
    name);

// A short document that grows tenfold with each level: l1 merges l0 ten times, l2 merges l1 ten
// times, and so on, so following l9 to the end would visit l0 10^9 times. The bad timeout in l0
// would be a type error at each visit, but the expected text is the aliasing error alone.
std::string mergeBomb() {
  std::string doc = "l0: &l0 {host: x, timeout: bad}\n";
  for (int i = 1; i <= 9; ++i) {
    // Doubled braces are fmt's way to write one, so the first round gives `l1: &l1 {<<: [*l0, *l0,
    // ...]}`.
    doc += fmt::format("l{}: &l{} {{<<: [", i, i);
    for (int j = 0; j < 10; ++j) doc += fmt::format("{}*l{}", j ? ", " : "", i - 1);
    doc += "]}\n";
  }
  return doc + "rest: *l9\n";
}

// Type errors are gathered, one line each, under a common heading; the other errors stand alone. A
// quoted value is shortened to seven characters and dots when long: `every ten seconds` becomes
// `every t...`, while `logs/a.log`, with ten characters, stays whole. The nesting limit is met
// from both sides: 9,999 brackets inside the top mapping make 10,000 levels and are accepted
// above, and 10,001 brackets are refused here.
INSTANTIATE_TEST_SUITE_P(
    Refused, DecodeConfigFileTest,
    ::testing::Values(
        Case{"TypeErrorsOnLines3And7",
             "rest:\n  host: a\n  timeout: soon\nqelo:\n  url: u\nlogging:\n  stdout_level: "
             "[info]\n",
             {},
             "yaml: unmarshal errors:\n"
             "  line 3: cannot unmarshal !!str `soon` into duration\n"
             "  line 7: cannot unmarshal !!seq into string"},
        Case{
            "LongValueCut",
            "qelo:\n  interval: every ten seconds\n",
            {},
            "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `every t...` into duration"},
        Case{"EnvironmentReferenceAsTimeout",
             "return:\n  timeout: ENV:TIMEOUT:60s\n",
             {},
             "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `ENV:TIM...` into "
             "duration"},
        Case{"QuotedSizeLimit",
             "logging:\n  log_files:\n    - size_limit_in_mb: \"5\"\n",
             {},
             "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `5` into int64"},
        Case{"LogFilesAsScalar",
             "logging:\n  log_files: logs/a.log\n",
             {},
             "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `logs/a.log` into list "
             "of logging::LogFile"},
        Case{"LogFilesAsMapping",
             "logging:\n  log_files:\n    filename: a\n",
             {},
             "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!map into list of "
             "logging::LogFile"},
        Case{"LogFileAsScalar",
             "logging:\n  log_files:\n    - a.log\n",
             {},
             "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `a.log` into "
             "logging::LogFile"},
        Case{"EntryAsSequence",
             "rest:\n  - host: a\n",
             {},
             "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into config::Host"},
        Case{"LoggingAsScalar",
             "logging: info\n",
             {},
             "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `info` into "
             "logging::Config"},
        Case{"TopLevelScalar",
             "rest\n",
             {},
             "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `rest` into "
             "config::ConfigFile"},
        Case{"SyntaxError",
             "rest:\n  host: a\n port: 1\n",
             {},
             "yaml: line 3: did not find expected key"},
        Case{"UnknownAnchor", "rest: *nope\n", {}, "yaml: unknown anchor 'nope' referenced"},
        Case{"AnchorContainsItself",
             "rest: &r\n  host: a\n  <<: *r\n",
             {},
             "yaml: anchor 'r' value contains itself"},
        Case{"MergeOfScalar",
             "rest:\n  <<: localhost\n",
             {},
             "yaml: map merge requires map or sequence of maps as the value"},
        Case{"AliasBomb", mergeBomb(), {}, "yaml: document contains excessive aliasing"},
        Case{"DeepNesting",
             "rest: " + std::string(10'001, '[') + std::string(10'001, ']'),
             {},
             "yaml: line 1: nesting deeper than 10000 levels"}),
    name);

}  // namespace
}  // namespace lumivane::config
